/*
 * Runs the item of a key file against real files in a temporary directory and compares the bytes
 * it leaves there. Changes made through an item stay in memory until the item is destroyed, and
 * that release is what writes the file. The tests therefore end an inner scope or call reset
 * before they look at the disk. Two items opened on one directory stand for two writers, and the
 * order in which they are opened, changed and released decides which versions the write-back has
 * to merge.
 */
#include "file_item.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/file/testing/child_process.h"
#include "core/file/testing/posix_dir_at.h"
#include "file/error_codes.h"
#include "testing/assertion_log.h"
#include "testing/temp_dir.h"
#include "whole_file_reading.h"
#include "testing/traced_errors.h"

namespace Common::Registry {
namespace {

using FileTesting::PosixDirAt;
using FileTesting::Wide;

// Relative to the temporary directory: OpenItem hands it to the accessor and the tests join it to
// the directory's path, so both reach the same file.
const std::string KeyFile = ".hkcu_k.config";


// Any failure of access counts as absent, and a symbolic link counts only when its target exists.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The bytes of a key file as the registry writes it, for the values given
// as name and quoted text of a "TString".
std::string KeyFileBytes(const std::vector<std::pair<std::string, std::string>>& values) {
  // The file starts with the UTF-8 byte order mark, and its lines end in CR LF. The tests compare
  // whole files, so each of these bytes matters.
  std::string bytes = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
  bytes += "<registry name=\"k\">\r\n";
  for (const auto& [name, text] : values) {
    // Name and text go in unescaped, so a caller must pass them as they stand in XML. The pair a
    // and "1", quotes included, becomes a tab, <value name="a" type="TString">"1"</value> and CR
    // LF.
    bytes += "\t<value name=\"" + name + "\" type=\"TString\">" + text + "</value>\r\n";
  }
  // With no values the result is the declaration and a registry element whose two tags stand on
  // separate lines, the form expected of an empty key.
  return bytes + "</registry>\r\n";
}

// Each call makes its own accessor and item, so two calls give two independent writers. The name k
// has to match the one KeyFileBytes writes, because an item reports a file that carries another.
// With created set, the release writes the file even when nothing was changed.
std::unique_ptr<Item> OpenItem(const ::Testing::TempDir& directory, bool created = false) {
  return CreateFileItem(CreateCommonFileAccessor(PosixDirAt(directory.Path()), Wide(KeyFile)),
                        u"k", created);
}

// The first child of the sort and exact name, positioned on by the iterator
// it returns; null when there is none.
std::unique_ptr<ItemIterator> Find(Item& parent, Sort sort, const String& name) {
  // The iterator is null when the children cannot be listed, so the loop tests the pointer before
  // it asks for a position.
  std::unique_ptr<ItemIterator> children = parent.CreateIterator();
  for (; children && children->IsValid(); children->Next()) {
    if (children->GetSort() == sort && children->GetName() == name) {
      return children;
    }
  }
  return nullptr;
}

// Changes the first value of the name or creates it when there is none, so a second call for one
// name adds no duplicate.
void SetString(Item& parent, const String& name, const String& text) {
  std::unique_ptr<Item> value;
  if (std::unique_ptr<ItemIterator> found = Find(parent, VALUE, name)) {
    // An Error converts to true when it holds a failure. A failing ASSERT leaves only this helper;
    // the test that called it runs on.
    ASSERT_FALSE(found->GetItem(value));
  } else {
    ASSERT_FALSE(parent.CreateSubitem(VALUE, name, value));
  }
  std::unique_ptr<ItemProps> props = value->CreateProps();
  props->SetAttribute(u"type", u"TString");
  // The quotes belong to the stored text: 2 is kept as "2" with its quotes, which is why the
  // expected values spell them out. Characters such as & are passed raw here and escaped only in
  // the file.
  props->SetText(u"\"" + text + u"\"");
}

// The callback does nothing because no node is open on the child. A caller must not hold the
// child's own item across this call, since the element it points into may be destroyed.
void Delete(Item& parent, Sort sort, const String& name) {
  std::unique_ptr<ItemIterator> found = Find(parent, sort, name);
  ASSERT_NE(found, nullptr);
  ASSERT_FALSE(found->Delete([] {}));
}

// The names of the values, in the order of the file.
std::string ValueTexts(Item& parent) {
  std::string out;
  std::unique_ptr<ItemIterator> children = parent.CreateIterator();
  for (; children && children->IsValid(); children->Next()) {
    std::unique_ptr<Item> child;
    // GetItem runs only for values and fills child as it is tested; a child whose item cannot be
    // had is skipped.
    if (children->GetSort() != VALUE || children->GetItem(child)) {
      continue;
    }
    const String name = children->GetName();
    const String text = child->CreateProps()->GetText();
    // Entries are joined by one space, as in a="1" b="2". Each UTF-16 unit is narrowed to one
    // char, so names and texts must be ASCII.
    out += (out.empty() ? "" : " ") + std::string(name.begin(), name.end()) + "=" +
           std::string(text.begin(), text.end());
  }
  return out;
}

// Puts the file's modification time a day back, so that any write shows.
timespec AgeFile(const std::string& path) {
  struct stat status = FileTesting::LinkStatus(path);
  // The access time is kept, and the new modification time has no nanoseconds. The tests compare
  // whole seconds, so a write within the second of the file's creation would go unnoticed without
  // this shift of 86400 seconds.
  const timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec - 86400, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  return times[1];
}

TEST(FileItem, OpeningAndReleasingWithoutAChangeWritesNothing) {
  const ::Testing::TempDir directory;
  const std::string path = directory / KeyFile;
  FileTesting::WriteWhole(path, KeyFileBytes({{"a", "\"1\""}}));
  const timespec aged = AgeFile(path);
  {
    // The scope ends before the file's status is read, so a write at release would be seen.
    const std::unique_ptr<Item> item = OpenItem(directory);
    EXPECT_EQ(ValueTexts(*item), "a=\"1\"");
  }
  const struct stat after = FileTesting::LinkStatus(path);
  EXPECT_EQ(after.st_mtim.tv_sec, aged.tv_sec);
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(FileItem, AKeyFileIsWrittenOnlyAtReleaseAndExactlyInTheRegistryLayout) {
  const ::Testing::TempDir directory;
  const std::string path = directory / KeyFile;
  {
    const std::unique_ptr<Item> item = OpenItem(directory, true);
    // Set before a on purpose: the file has to list the values by name and not in the order of
    // creation.
    SetString(*item, u"b", u"2");
    SetString(*item, u"a", u"1 & <x>");
    // Declared after item and so destroyed before it, which matters because a subitem points into
    // the elements that item owns and writes.
    std::unique_ptr<Item> key;
    ASSERT_FALSE(item->CreateSubitem(KEY, u"Sub", key));
    SetString(*key, u"c", u"3");
    EXPECT_FALSE(Exists(path));
  }
  EXPECT_EQ(ReadWholeFile(path),
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
            "<registry name=\"k\">\r\n"
            "\t<value name=\"a\" type=\"TString\">\"1 &amp; &lt;x>\"</value>\r\n"
            "\t<value name=\"b\" type=\"TString\">\"2\"</value>\r\n"
            "\t<key name=\"Sub\">\r\n"
            "\t\t<value name=\"c\" type=\"TString\">\"3\"</value>\r\n"
            "\t</key>\r\n"
            "</registry>\r\n");
}

TEST(FileItem, AKeyCreatedEmptyIsWrittenButOneOnlyLookedForIsNot) {
  const struct {
    const char* what;
    bool created;
    bool written;
  } cases[] = {{"created", true, true}, {"opened", false, false}};
  for (const auto& c : cases) {
    const ::Testing::TempDir directory;
    // Released at once without a change, so the created flag alone decides whether a file appears.
    OpenItem(directory, c.created).reset();
    EXPECT_EQ(Exists(directory / KeyFile), c.written) << c.what;
    if (c.written) {
      EXPECT_EQ(ReadWholeFile(directory / KeyFile), KeyFileBytes({})) << c.what;
    }
  }
}

TEST(FileItem, ADeletedItemWritesNothing) {
  const ::Testing::TempDir directory;
  std::unique_ptr<Item> item = OpenItem(directory, true);
  SetString(*item, u"a", u"1");
  // Both the new value and the created flag would make the release write; the mark has to override
  // the two of them.
  item->MarkDeleted();
  item.reset();
  EXPECT_FALSE(Exists(directory / KeyFile));
}

TEST(FileItem, ValuesAddedByTwoWritersBothSurvive) {
  const ::Testing::TempDir directory;
  // Both items are opened before a file exists, so neither has loaded anything. When second is
  // released, A is on disk but neither loaded nor in its memory, which counts as added by another
  // writer and is kept beside B.
  std::unique_ptr<Item> first = OpenItem(directory);
  std::unique_ptr<Item> second = OpenItem(directory);
  SetString(*second, u"B", u"2");
  SetString(*first, u"A", u"1");
  first.reset();
  second.reset();
  EXPECT_EQ(ReadWholeFile(directory / KeyFile), KeyFileBytes({{"A", "\"1\""}, {"B", "\"2\""}}));
}

TEST(FileItem, AValueDeletedByAnotherWriterStaysDeleted) {
  const ::Testing::TempDir directory;
  FileTesting::WriteWhole(directory / KeyFile, KeyFileBytes({{"A", "\"1\""}}));
  // Has to load A before the other writer removes it. At its release A is unchanged in memory and
  // missing on disk, so it is dropped, while B is new and is written.
  std::unique_ptr<Item> keeping = OpenItem(directory);
  {
    const std::unique_ptr<Item> deleting = OpenItem(directory);
    Delete(*deleting, VALUE, u"A");
  }
  // Deleting the last value leaves a file with an empty registry element; the file itself is not
  // removed.
  EXPECT_EQ(ReadWholeFile(directory / KeyFile), KeyFileBytes({}));
  SetString(*keeping, u"B", u"2");
  keeping.reset();
  EXPECT_EQ(ReadWholeFile(directory / KeyFile), KeyFileBytes({{"B", "\"2\""}}));
}

// A writer's release must not put back what it loaded over what another
// writer changed since: only its own changes go to the disk.
TEST(FileItem, AValueChangedByAnotherWriterKeepsThatChange) {
  const ::Testing::TempDir directory;
  FileTesting::WriteWhole(directory / KeyFile, KeyFileBytes({{"a", "\"1\""}, {"b", "\"1\""}}));
  // Opened before early writes, so it holds a and b as 1. At its release a is loaded 1, in memory
  // 1, on disk 2 and becomes 2; b is 1, 3, 1 and becomes 3.
  std::unique_ptr<Item> late = OpenItem(directory);
  {
    const std::unique_ptr<Item> early = OpenItem(directory);
    SetString(*early, u"a", u"2");
  }
  SetString(*late, u"b", u"3");
  late.reset();
  EXPECT_EQ(ReadWholeFile(directory / KeyFile), KeyFileBytes({{"a", "\"2\""}, {"b", "\"3\""}}));
}

// A hand-written file may hold one name twice. What the registry reads
// and changes is the first of them, and the write-back must keep that one.
TEST(FileItem, AChangeToTheFirstOfTwoValuesOfOneNameIsWhatTheFileKeeps) {
  const ::Testing::TempDir directory;
  FileTesting::WriteWhole(directory / KeyFile,
                          KeyFileBytes({{"a", "\"1\""}, {"a", "\"2\""}, {"b", "\"1\""}}));
  {
    const std::unique_ptr<Item> item = OpenItem(directory);
    // Reaches the first a. The merge takes the first a of each version, here 1 loaded, 3 in memory
    // and 1 on disk, so 3 is written and the second a disappears.
    SetString(*item, u"a", u"3");
  }
  EXPECT_EQ(ReadWholeFile(directory / KeyFile), KeyFileBytes({{"a", "\"3\""}, {"b", "\"1\""}}));
  FileTesting::WriteWhole(directory / KeyFile,
                          KeyFileBytes({{"a", "\"1\""}, {"a", "\"2\""}, {"b", "\"1\""}}));
  {
    const std::unique_ptr<Item> item = OpenItem(directory);
    SetString(*item, u"b", u"4");
  }
  // An unrelated change leaves the name with what readers saw before.
  EXPECT_EQ(ReadWholeFile(directory / KeyFile), KeyFileBytes({{"a", "\"1\""}, {"b", "\"4\""}}));
}

TEST(FileItem, AFileThatDoesNotLoadIsNeverReplacedByAReader) {
  const char* const contents[] = {"<registry name=\"k\"><value", "not xml at all",
                                  "BXML\x01\x02", "<a></b>"};
  for (const char* content : contents) {
    const ::Testing::TempDir directory;
    const std::string path = directory / KeyFile;
    FileTesting::WriteWhole(path, content);
    const timespec aged = AgeFile(path);
    {
      const std::unique_ptr<Item> item = OpenItem(directory);
      // Opening does not fail on such content: the item simply shows no values.
      EXPECT_EQ(ValueTexts(*item), "") << content;
    }
    EXPECT_EQ(ReadWholeFile(path), content);
    EXPECT_EQ(FileTesting::LinkStatus(path).st_mtim.tv_sec, aged.tv_sec) << content;
  }
}

TEST(FileItem, AFileOfAnotherKeyNameIsReportedAndUsedAsItIs) {
  const ::Testing::TempDir directory;
  FileTesting::WriteWhole(directory / KeyFile,
                          "<registry name=\"other\"><value name=\"a\" type=\"TString\">x</value>"
                          "</registry>");
  ::Testing::AssertionLog assertions;
  const std::unique_ptr<Item> item = OpenItem(directory);
  EXPECT_EQ(ValueTexts(*item), "a=x");
  // The log holds the asserted expression as source text, so rewording that condition in the item
  // changes this string too.
  EXPECT_EQ(assertions.Take(),
            std::vector<std::string>{"CurrentXmlData->getString(ATTR_NAME, String()) == name"});
}

// Each failure in a child, so that its system call can be made to fail;
// the child reports the first check that failed.
TEST(FileItem, AFailedWriteBackIsTracedAndLeavesTheKeyFileAsItWas) {
  const struct {
    const char* what;
    // The C library may reach one operation through different system calls, so each way is made to
    // fail. The sync row names SYS_fsync twice only to fill the array.
    int calls[3];
    int failure;
    uint32_t traced;
  } cases[] = {
      {"full disk", {SYS_write, SYS_writev, SYS_pwrite64}, ENOSPC, FileErrorDiskFull},
      {"failed sync", {SYS_fsync, SYS_fdatasync, SYS_fsync}, EIO, FileErrorWrite},
      {"failed rename", {SYS_rename, SYS_renameat, SYS_renameat2}, EIO, FileErrorRename},
  };
  for (const auto& c : cases) {
    const ::Testing::TempDir directory;
    const std::string path = directory / KeyFile;
    const std::string before = KeyFileBytes({{"a", "\"1\""}});
    FileTesting::WriteWhole(path, before);
    // The child returns 1 when the calls could not be made to fail, 2 when the traced errors are
    // not exactly the one expected, 3 when the key file changed, and 0 otherwise.
    const int outcome = FileTesting::RunInChild([&] {
      ::Testing::TracedErrors traced;
      std::unique_ptr<Item> item = OpenItem(directory);
      SetString(*item, u"a", u"2");
      // Comes after opening and changing the item, so that the failure strikes the write-back
      // alone.
      if (!FileTesting::FailCalls({c.calls[0], c.calls[1], c.calls[2]}, c.failure)) {
        return 1;
      }
      // A destructor has no result to return, so the trace is the only place where the failure can
      // show.
      item.reset();
      const auto errors = traced.Take();
      if (errors.size() != 1 || errors[0].second != c.traced) {
        return 2;
      }
      return ReadWholeFile(path) == before ? 0 : 3;
    });
    EXPECT_EQ(outcome, 0) << c.what;
    EXPECT_EQ(ReadWholeFile(path), before) << c.what;
    // The next writer gets past what this one left.
    {
      // Loads a as 1, since the failed writer's 2 never reached the file, and adds b. Its own
      // release also has to leave no temporary file behind.
      const std::unique_ptr<Item> item = OpenItem(directory);
      SetString(*item, u"b", u"3");
    }
    EXPECT_EQ(ReadWholeFile(path), KeyFileBytes({{"a", "\"1\""}, {"b", "\"3\""}})) << c.what;
    EXPECT_FALSE(Exists(path + ".tmp")) << c.what;
  }
}

}  // namespace
}  // namespace Common::Registry
