/*
 * Feeds hand-made backup chunks to PosixRestoreFile in a temporary directory and checks the entry
 * that results, or the error and what is left at the name. A test queues chunks in a
 * ReplayChunkReader, runs the restore through the fixture's Restore or RestoreInto, and then looks
 * at the entry's status and contents. A restore that stops early can leave chunks queued, so loops
 * over several names clear Pending before the next round. Failures come wrapped in
 * FileErrorRecovery, and the cause is its reason. Cases that need failing system calls or fewer
 * rights run in a child process and report by number, 0 for success.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/utf_conversion.h"
#include "file/backup_stream.h"
#include "file/error_codes.h"
#include "file/posix_dir.h"
#include "testing/backup_engine.h"
#include "testing/child_process.h"
#include "testing/posix_dir_at.h"
#include "testing/restore_chunks.h"
#include "testing/temp_dir.h"
#include "unix/posix_backup.h"
#include "unix/posix_descriptor.h"

namespace {

using FileTesting::Bytes;
using FileTesting::LinkRecord;
using FileTesting::NodeRecord;
using FileTesting::PutText;
using FileTesting::PutU16;
using FileTesting::PutU64;
using FileTesting::RecordingCallback;
using FileTesting::ReplayChunkReader;
using FileTesting::RestoreStream;
using FileTesting::TimesPayload;
using FileTesting::U32Payload;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file is there. A link in the path is followed.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// lstat looks at the name itself, so a dangling link counts as existing. With stat, a link left
// behind by mistake would pass for an absent entry.
bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// An extended-attribute record as the engine stores it: the name's length
// with its zero byte, the value's length, the name, its zero, the value.
Bytes XattrRecord(const std::string& name, const std::string& value) {
  Bytes bytes;
  // The stored length counts the zero byte: "user.a" gives 7. With the value "xyz" the whole
  // record has 2 + 8 + 7 + 3 = 20 bytes.
  PutU16(bytes, static_cast<uint16_t>(name.size() + 1));
  PutU64(bytes, value.size());
  PutText(bytes, name);
  bytes.push_back(0);
  PutText(bytes, value);
  return bytes;
}

class PosixRestore : public ::testing::Test {
 protected:
  // Restores name from the reader's chunks into the temporary directory.
  Common::Error Restore(const char16_t* name, BackupCallback* callback = nullptr,
                        uint32_t flags = 0) {
    return RestoreInto(*Directory, name, Reader, callback, flags);
  }
  // Static, with directory and reader passed in, so that tests with a special reader or a
  // directory opened in a child process take the same route. The directory's own path text goes
  // along, because the restore builds the entry's path from it and refuses to work when it is
  // empty.
  static Common::Error RestoreInto(posix_dir& directory, const char16_t* name,
                                   ReplayChunkReader& reader, BackupCallback* callback = nullptr,
                                   uint32_t flags = 0) {
    const backup_stream_record stream = RestoreStream(reader, callback, flags);
    return PosixRestoreFile(directory, directory.GetPathText(), name, stream);
  }
  // The code of the failure within the recovery error.
  static uint32_t ReasonCode(const Common::Error& result) {
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The reason is still returned when the outer code is wrong.
    EXPECT_EQ(result.GetCode(), FileErrorRecovery);
    return result.GetReason().GetCode();
  }
  // Whether the file system of the temporary directory takes user
  // attributes.
  bool TakesUserXattrs() {
    // The probe is removed again so that the restore under test begins in an empty directory.
    const std::string probe = Temp / "probe";
    FileTesting::WriteWhole(probe, "");
    const bool takes = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return takes;
  }

  // Holds for failed restores too: a chunk handed out must be destroyed by the end of the test, or
  // the restore has leaked it.
  void TearDown() override { EXPECT_EQ(Reader.DestroyedChunks, Reader.Handed); }

  // Must stay declared before Directory, whose initializer takes its path. Destruction runs in
  // reverse, so the directory object goes before the temporary directory does.
  Testing::TempDir Temp;
  std::unique_ptr<posix_dir> Directory = FileTesting::PosixDirAt(Temp.Path());
  ReplayChunkReader Reader;
};

TEST_F(PosixRestore, RegularFileGetsContentsTimesModeAndAttributes) {
  if (!TakesUserXattrs()) {
    GTEST_SKIP() << "the file system takes no user extended attributes";
  }
  // The 123 milliseconds show that the fraction of a second survives; a time cut to whole seconds
  // would come back as 1600000000000.
  const uint64_t lastWrite = 1600000000123;
  Reader.Add(ChunkTypeAttributeWord, U32Payload(0x20));
  Reader.Add(ChunkTypeContents, {'h', 'e', 'l', 'l', 'o'});
  Reader.Add(ChunkTypeTimes, TimesPayload(lastWrite, 1500000000000));
  Reader.Add(ChunkTypeNode, NodeRecord(20, EntryTypeRegular, geteuid(), getegid(), 0100751));
  // "user.a" = "xyz", written out by hand.
  Reader.Add(ChunkTypeExtendedAttributes,
             {0x07, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
              'u',  's',  'e',  'r',  '.',  'a',  0x00, 'x',  'y',  'z'});

  const Common::Error result = Restore(u"file");
  ASSERT_TRUE(result.IsEmpty()) << Utf16ToUtf8(result.GetText());
  const std::string path = Temp / "file";
  // Before the read, which moves the access time.
  const struct stat status = FileTesting::LinkStatus(path);
  EXPECT_EQ(ReadWhole(path), "hello");
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The file is created with 0600, so 0751 can only come from the node record's 0100751, less its
  // type bits.
  EXPECT_EQ(status.st_mode & 07777, 0751u);
  EXPECT_EQ(FileTesting::Milliseconds(status.st_mtim), lastWrite);
  // The access time is expected to equal the last write time, not the second number of the
  // payload, 1500000000000.
  EXPECT_EQ(FileTesting::Milliseconds(status.st_atim), lastWrite);
  char value[8] = {};
  // The size returned is the value's alone, without a zero byte. The array is zero-filled, so the
  // string built from it ends after the three bytes.
  EXPECT_EQ(getxattr(path.c_str(), "user.a", value, sizeof value), 3);
  EXPECT_EQ(std::string(value), "xyz");
}

TEST_F(PosixRestore, NoTimesFlagLeavesTheTimesOfNow) {
  // The only chunk, so this also shows that a stream without contents still makes a regular file.
  Reader.Add(ChunkTypeTimes, TimesPayload(1000, 1000));
  ASSERT_TRUE(Restore(u"file", nullptr, RestoreFlagNoTimes).IsEmpty());
  const struct stat status = FileTesting::LinkStatus(Temp / "file");
  // The payload's time of 1000 milliseconds is one second after the epoch and would fail this
  // bound; the present time is far above it.
  EXPECT_GT(FileTesting::Milliseconds(status.st_mtim), 1000000u);
  // Nothing set the mode: the new file stays its owner's alone.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// One node record and the two halves of the st_mode it must give: Type is compared under S_IFMT,
// Permissions under 07777.
struct NodeCase {
  const char* Label;
  Bytes Record;
  mode_t Type;
  mode_t Permissions;
};

TEST_F(PosixRestore, NodesAreCreatedOfTheirKind) {
  // The records carry the caller's own user and group, so setting the owner needs no root. The
  // permissions of the first three cases differ from 0600, which the last case ends with, so a
  // mode that was not applied would show.
  const NodeCase cases[] = {
      {"directory", NodeRecord(20, EntryTypeDirectory, geteuid(), getegid(), 040750), S_IFDIR,
       0750},
      {"fifo", NodeRecord(20, EntryTypeFifo, geteuid(), getegid(), 010640), S_IFIFO, 0640},
      {"socket", NodeRecord(20, EntryTypeSocket, geteuid(), getegid(), 0140604), S_IFSOCK, 0604},
      {"fifo without mode", NodeRecord(20, EntryTypeFifo, geteuid(), getegid(), 0xFFFFFFFF),
       S_IFIFO, 0600},
  };
  for (const NodeCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // The node goes first, so the entry's kind is settled when the other two chunks arrive. Their
    // two bytes are less than the ten of an attribute header, so parsing them as a record would
    // fail the restore.
    Reader.Add(ChunkTypeNode, c.Record);
    // Attributes and contents of entries that are no regular file are
    // ignored, not read.
    Reader.Pending.push_back(
        FileTesting::ReplayChunk{ChunkTypeExtendedAttributes, {1, 2}, UINT64_MAX, 0});
    Reader.Pending.push_back(FileTesting::ReplayChunk{ChunkTypeContents, {1, 2}, UINT64_MAX, 0});
    const std::u16string name = FileTesting::Wide(c.Label);
    const Common::Error result = Restore(name.c_str());
    EXPECT_TRUE(result.IsEmpty()) << Utf16ToUtf8(result.GetText());
    const struct stat status = FileTesting::LinkStatus(Temp / c.Label);
    EXPECT_EQ(status.st_mode & S_IFMT, c.Type);
    EXPECT_EQ(status.st_mode & 07777, c.Permissions);
  }
}

TEST_F(PosixRestore, SymbolicLinkKeepsItsText) {
  Reader.Add(ChunkTypeNode, LinkRecord(u"../somewhere/else"));
  Reader.Add(ChunkTypeContents, {'x'});
  ASSERT_TRUE(Restore(u"link").IsEmpty());
  char text[64] = {};
  // readlink adds no zero byte. Leaving out the last byte of the zero-filled array keeps the text
  // terminated, and the 17 is the full length of "../somewhere/else", so nothing was cut.
  EXPECT_EQ(readlink((Temp / "link").c_str(), text, sizeof text - 1), 17);
  EXPECT_EQ(std::string(text), "../somewhere/else");
  EXPECT_FALSE(Exists(Temp / "../somewhere"));
}

TEST_F(PosixRestore, DeviceNodesNeedRoot) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "device nodes need root";
  }
  Bytes numbers;
  FileTesting::PutU32(numbers, 1);
  FileTesting::PutU32(numbers, 3);
  // The two 32-bit numbers, major 1 and minor 3, add eight bytes to the 20 of a plain node record,
  // hence 28.
  Reader.Add(ChunkTypeNode, NodeRecord(28, EntryTypeCharacterDevice, 0, 0, 020640, numbers));
  const Common::Error result = Restore(u"null");
  // Even root may be denied mknod, for example in a container, so this refusal skips the test
  // instead of failing it.
  if (result.GetReason().GetCode() == FileErrorAccessDenied) {
    GTEST_SKIP() << "no device nodes here";
  }
  ASSERT_TRUE(result.IsEmpty());
  const struct stat status = FileTesting::LinkStatus(Temp / "null");
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  EXPECT_EQ(status.st_rdev, makedev(1, 3));
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(PosixRestore, NamesOutsideTheDirectoryAreRefused) {
  const char16_t* const names[] = {nullptr, u"", u".", u"..", u"../escape", u"sub/x", u"/abs"};
  for (const char16_t* name : names) {
    SCOPED_TRACE(FileTesting::Narrow(name));
    Reader.Add(ChunkTypeNode, NodeRecord(20, EntryTypeDirectory, 0, 0, 040777));
    Reader.Add(ChunkTypeContents, {'x'});
    EXPECT_EQ(ReasonCode(Restore(name)), FileErrorCorrupted);
    // The refused restore took no chunk, so both are still queued and would pile up in front of
    // those for the next name.
    Reader.Pending.clear();
  }
  // The refusal comes before the first chunk is handed out, so nothing in the archive can act on
  // such a name.
  EXPECT_EQ(Reader.Handed, 0);
  EXPECT_FALSE(Exists(Temp / "../escape"));
  EXPECT_TRUE(std::filesystem::is_empty(Temp.Path()));
}

TEST_F(PosixRestore, WithoutTheDirectorysPathNothingIsRestored) {
  // Used for both calls: the chunk added later reaches the second restore through the same reader.
  // The empty stream fails when the file is to be created, the one with a chunk already when that
  // chunk is processed, hence the two different codes.
  const backup_stream_record stream = RestoreStream(Reader);
  EXPECT_EQ(ReasonCode(PosixRestoreFile(*Directory, u"", u"no-path-restore", stream)),
            FileErrorCreate);
  Reader.Add(ChunkTypeContents, {'a'});
  EXPECT_EQ(ReasonCode(PosixRestoreFile(*Directory, u"", u"no-path-restore", stream)),
            FileErrorRead);
  // Not made relative to the working directory either.
  EXPECT_FALSE(Exists("no-path-restore"));
  // Clears the working directory in case the check above failed, so that a leftover does not fail
  // later runs as well.
  unlink("no-path-restore");
  EXPECT_TRUE(std::filesystem::is_empty(Temp.Path()));
}

// A link that an earlier restore left at the name leads out of the
// directory; the restore of a regular file there must neither follow it nor
// remove it.
TEST_F(PosixRestore, ALinkAtTheNameIsNeitherFollowedNorWrittenThrough) {
  Testing::TempDir outside;
  FileTesting::WriteWhole(outside / "victim", "original");
  const mode_t victimMode = FileTesting::LinkStatus(outside / "victim").st_mode;
  ASSERT_EQ(symlink((outside / "victim").c_str(), (Temp / "x").c_str()), 0);
  // Here creation is at stake: a plain O_CREAT would make the target through the link. With O_EXCL
  // the open fails on the link itself, and lstat then finds that it is no regular file.
  ASSERT_EQ(symlink((outside / "new").c_str(), (Temp / "dangling").c_str()), 0);

  for (const char16_t* name : {u"x", u"dangling"}) {
    SCOPED_TRACE(FileTesting::Narrow(name));
    Reader.Add(ChunkTypeContents, {'e', 'v', 'i', 'l'});
    // The mode 0777 would show on the victim if the restore changed the mode through the link.
    Reader.Add(ChunkTypeNode, NodeRecord(20, EntryTypeRegular, 0, 0, 0100777));
    EXPECT_EQ(ReasonCode(Restore(name)), FileErrorCreate);
    EXPECT_TRUE(S_ISLNK(FileTesting::LinkStatus(Temp / FileTesting::Narrow(name)).st_mode));
    Reader.Pending.clear();
  }
  EXPECT_EQ(ReadWhole(outside / "victim"), "original");
  EXPECT_EQ(FileTesting::LinkStatus(outside / "victim").st_mode, victimMode);
  EXPECT_FALSE(Exists(outside / "new"));
}

TEST_F(PosixRestore, ADirectoryIsNotTakenForALinkToOne) {
  // The engine restores a directory's entries into the directory it
  // restored: were a link at the name taken for it, they would land in the
  // link's target.
  Testing::TempDir outside;
  ASSERT_EQ(symlink(outside.Path().c_str(), (Temp / "sub").c_str()), 0);
  Reader.Add(ChunkTypeAttributeWord, U32Payload(AttributeWordDirectory));
  EXPECT_EQ(ReasonCode(Restore(u"sub")), FileErrorAlreadyExists);
  EXPECT_TRUE(S_ISLNK(FileTesting::LinkStatus(Temp / "sub").st_mode));

  // A directory already there is the one restored.
  ASSERT_EQ(mkdir((Temp / "real").c_str(), 0700), 0);
  Reader.Add(ChunkTypeAttributeWord, U32Payload(AttributeWordDirectory));
  EXPECT_TRUE(Restore(u"real").IsEmpty());
  EXPECT_TRUE(S_ISDIR(FileTesting::LinkStatus(Temp / "real").st_mode));
}

TEST_F(PosixRestore, AnEntryThatIsNoRegularFileIsNotOpened) {
  // Has no reader, so an open for writing that blocks would hang the test here.
  ASSERT_EQ(mkfifo((Temp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((Temp / "read-fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((Temp / "dir").c_str(), 0700), 0);
  // With a reader the FIFO opens for writing at once: only its type tells.
  const PosixDescriptor reader(
      open((Temp / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_NE(reader.Get(), -1);
  std::vector<const char16_t*> names{u"fifo", u"read-fifo", u"dir"};
  // A device opens like a file; only root may make one.
  if (geteuid() == 0 && mknod((Temp / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    names.push_back(u"device");
  }
  // Opening a device may act on it, so none of them is even opened.
  const PosixDescriptor opens(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_NE(opens.Get(), -1);
  // The watches begin only after the test's own open of read-fifo, which would otherwise be
  // reported as one.
  for (const char16_t* name : names) {
    ASSERT_NE(inotify_add_watch(opens.Get(), (Temp / FileTesting::Narrow(name)).c_str(), IN_OPEN),
              -1);
  }
  for (const char16_t* name : names) {
    SCOPED_TRACE(FileTesting::Narrow(name));
    Reader.Add(ChunkTypeContents, {'a'});
    EXPECT_EQ(ReasonCode(Restore(name)), FileErrorCreate);
    EXPECT_TRUE(Exists(Temp / FileTesting::Narrow(name)));
    Reader.Pending.clear();
  }
  // With no writer the read returns 0, with a silent one -1; only a byte that arrived gives 1.
  char unit = 0;
  // Nothing was written to it.
  EXPECT_LE(read(reader.Get(), &unit, 1), 0);
  alignas(inotify_event) char events[4096];
  // The descriptor does not block, so -1 means that no event was queued. A single open would
  // return at least one event's size.
  EXPECT_EQ(read(opens.Get(), events, sizeof events), -1) << "an entry was opened";
}

TEST_F(PosixRestore, AFailedRestoreKeepsTheEarlierFileItEmptied) {
  FileTesting::WriteWhole(Temp / "x", "old contents");
  Reader.Add(ChunkTypeContents, {'n', 'e', 'w'});
  // A second kind: the restore fails after the file was emptied and filled.
  Reader.Add(ChunkTypeNode, LinkRecord(u"t"));
  EXPECT_EQ(ReasonCode(Restore(u"x")), FileErrorCorrupted);
  // The old contents are gone, but the entry stays: it was not new, so Created was never set and
  // the destructor calls KeepEntry.
  EXPECT_EQ(ReadWhole(Temp / "x"), "new");
}

TEST_F(PosixRestore, AFailedRestoreRemovesTheFileItMade) {
  Reader.Add(ChunkTypeContents, {'n', 'e', 'w'});
  Reader.Add(ChunkTypeNode, LinkRecord(u"t"));
  EXPECT_EQ(ReasonCode(Restore(u"x")), FileErrorCorrupted);
  // The same chunks as for the earlier file, but here the restore made the entry. Its identity
  // still matches the one at the name, so the target is left to remove it.
  EXPECT_FALSE(Exists(Temp / "x"));
}

// A reader during whose restore another process puts its own entry at the
// name, before the chunk that fails the restore.
class SwappingReader : public ReplayChunkReader {
 public:
  std::unique_ptr<i_file> NextChunk(uint8_t& type) override {
    // An empty Swap leaves the reader an ordinary one; calling an empty std::function would throw.
    if (Calls == SwapBeforeCall && Swap) {
      Swap();
    }
    return ReplayChunkReader::NextChunk(type);
  }

  // By default the swap comes just before the second chunk, when the first has already made the
  // entry.
  int SwapBeforeCall = 1;
  std::function<void()> Swap;
};

TEST_F(PosixRestore, AFailedRestoreKeepsAnEntrySwappedInMeanwhile) {
  struct Case {
    const char* Name;
    Bytes First;
    Bytes Failing;
  };
  // The cases cover both ways in which Created is filled: the regular file through fstat on its
  // descriptor, the link and the FIFO through lstat right after they are made. The second chunk
  // asks for another kind, which fails the restore.
  const Case cases[] = {
      {"file", {'n', 'e', 'w'}, LinkRecord(u"t")},
      {"link", LinkRecord(u"t"), NodeRecord(20, EntryTypeFifo, 0, 0, 010600)},
      {"fifo", NodeRecord(20, EntryTypeFifo, 0, 0, 010600), LinkRecord(u"t")},
  };
  for (const bool swapped : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (swapped ? " swapped" : ""));
      const std::string path = Temp / c.Name;
      const std::string theirs = Temp / "theirs";
      // Written before the restore, so this file and the restored entry exist at the same time and
      // cannot share an inode number. It is made anew each round because a swap renames it away.
      FileTesting::WriteWhole(theirs, "their contents");
      SwappingReader reader;
      // Chunk 4 makes the regular file; every other case begins with its node.
      reader.Add(std::string(c.Name) == "file" ? ChunkTypeContents : ChunkTypeNode, c.First);
      reader.Add(ChunkTypeNode, c.Failing);
      if (swapped) {
        reader.Swap = [&] { ASSERT_EQ(rename(theirs.c_str(), path.c_str()), 0); };
      }
      const std::u16string name = FileTesting::Wide(c.Name);
      EXPECT_EQ(ReasonCode(RestoreInto(*Directory, name.c_str(), reader)), FileErrorCorrupted);
      // TearDown checks only the fixture's reader, so this local one is checked here.
      EXPECT_EQ(reader.DestroyedChunks, reader.Handed);
      if (swapped) {
        EXPECT_EQ(ReadWhole(path), "their contents");
      } else {
        // What the restore made itself is removed.
        EXPECT_FALSE(Exists(path));
      }
      unlink(path.c_str());
    }
  }
}

TEST_F(PosixRestore, ExtendedAttributeRecordsAreBoundedBeforeAllocation) {
  struct Case {
    const char* Label;
    Bytes Record;
    uint32_t Code;
  };
  Bytes noName;
  // The stored length includes the zero byte, so even an empty name would give 1; 0 fits no
  // record.
  PutU16(noName, 0);
  PutU64(noName, 1);
  noName.push_back('v');
  Bytes longName;
  // One above the limit: XATTR_NAME_MAX is 255, and the zero byte makes 256 the largest length
  // accepted.
  PutU16(longName, 257);
  PutU64(longName, 0);
  longName.insert(longName.end(), 257, 'a');
  Bytes largeValue;
  PutU16(largeValue, 7);
  // One above XATTR_SIZE_MAX, which is 65536.
  PutU64(largeValue, 65537);
  PutText(largeValue, "user.a");
  largeValue.push_back(0);
  Bytes hugeValue;
  PutU16(hugeValue, 7);
  // An allocation of this size would throw, so the expected error code shows that the length was
  // checked first.
  PutU64(hugeValue, UINT64_MAX);
  PutText(hugeValue, "user.a");
  hugeValue.push_back(0);
  // The last two cases run out of data instead: five bytes are neither none, which ends the chunk
  // normally, nor a full header of ten; and the complete header of the other promises a name of 7
  // bytes where 2 follow.
  const Case cases[] = {
      {"empty name", noName, FileErrorCorrupted},
      {"name above the limit", longName, FileErrorCorrupted},
      {"value above the limit", largeValue, FileErrorCorrupted},
      {"value of all ones", hugeValue, FileErrorCorrupted},
      {"short header", Bytes{7, 0, 3, 0, 0}, FileErrorEndOfFile},
      {"short name", Bytes{7, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'u', 's'}, FileErrorEndOfFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // The contents make the regular file first. Without one the attribute chunk would be passed
    // over and its record never parsed.
    Reader.Add(ChunkTypeContents, {'a'});
    Reader.Add(ChunkTypeExtendedAttributes, c.Record);
    EXPECT_EQ(ReasonCode(Restore(u"x")), c.Code);
    EXPECT_FALSE(Exists(Temp / "x"));
    Reader.Pending.clear();
  }
}

// Where the file system refuses every attribute, only those that the
// system may assign itself are dropped.
TEST_F(PosixRestore, UnsupportedLabelAttributesAreDropped) {
  const std::string directoryPath = Temp.Path();
  const int outcome = FileTesting::RunInChild([&] {
    // Done in the child, so that the parent's own fsetxattr keeps working for the tests that
    // follow.
    if (!FileTesting::FailCalls({__NR_fsetxattr}, EOPNOTSUPP)) {
      return 1;
    }
    std::unique_ptr<posix_dir> directory = FileTesting::PosixDirAt(directoryPath);
    ReplayChunkReader reader;
    Bytes attributes = XattrRecord("security.selinux", "label");
    const Bytes cache = XattrRecord("trusted.pfcache", "c");
    // Both records share one chunk, so the restore must go on to the next record after dropping
    // one.
    attributes.insert(attributes.end(), cache.begin(), cache.end());
    reader.Add(ChunkTypeContents, {'a'});
    reader.Add(ChunkTypeExtendedAttributes, attributes);
    if (!RestoreInto(*directory, u"labelled", reader).IsEmpty()) {
      return 2;
    }
    reader.Add(ChunkTypeContents, {'a'});
    reader.Add(ChunkTypeExtendedAttributes, XattrRecord("user.a", "v"));
    const Common::Error refused = RestoreInto(*directory, u"plain", reader);
    if (refused.GetReason().GetCode() != FileErrorNotSupported) {
      return 3;
    }
    // The error names the attribute that was refused as well as the file.
    if (FileTesting::ParamOf(refused.GetReason(), "path2") != "user.a") {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(Exists(Temp / "labelled"));
  EXPECT_FALSE(Exists(Temp / "plain"));
}

// An owner that cannot be given: the engine decides. Run as an account
// that may not give files away.
TEST_F(PosixRestore, OwnerFailuresFollowTheEnginesAnswer) {
  const std::string directoryPath = Temp.Path();
  if (geteuid() == 0) {
    // As root, the directory gets another owner, since the child must still create entries there
    // after giving up root.
    ASSERT_EQ(chown(directoryPath.c_str(), 4321, 4322), 0);
  }
  const int outcome = FileTesting::RunInChild([&] {
    if (geteuid() == 0 && !FileTesting::DropPrivileges()) {
      return 1;
    }
    std::unique_ptr<posix_dir> directory = FileTesting::PosixDirAt(directoryPath);
    struct Case {
      const char16_t* Name;
      bool WithCallback;
      uint32_t Answer;
      bool Kept;
    };
    // Without a callback, or with the answer 2, the owner's failure is passed over and the file
    // stays. The answer 0 fails the restore, and the file is removed.
    const Case cases[] = {
        {u"no-callback", false, 0, true},
        {u"accepted", true, 2, true},
        {u"refused", true, 0, false},
    };
    // The outcome tells the case and the check: 22 is the second case, "accepted", with an
    // unexpected result, 33 the third with a wrong question to the callback. The 1 above stays
    // apart for the privileges.
    int step = 10;
    for (const Case& c : cases) {
      ReplayChunkReader reader;
      reader.Add(ChunkTypeContents, {'a'});
      // The owner is root, to whom an unprivileged process cannot give a file.
      reader.Add(ChunkTypeNode, NodeRecord(20, EntryTypeRegular, 0, 0, 0100644));
      RecordingCallback callback;
      callback.Answer = c.Answer;
      const Common::Error result =
          RestoreInto(*directory, c.Name, reader, c.WithCallback ? &callback : nullptr);
      const bool kept = Exists(directoryPath + "/" + FileTesting::Narrow(c.Name));
      if (kept != c.Kept) {
        return step + 1;
      }
      if (c.Kept ? !result.IsEmpty() : result.GetReason().GetCode() != FileErrorAccessDenied) {
        return step + 2;
      }
      // The callback must be asked exactly once. It sees FileErrorSecurityOnWrite, while a refused
      // restore reports FileErrorAccessDenied as its reason.
      if (c.WithCallback && (callback.Questions.size() != 1 ||
                             callback.Questions[0].GetCode() != FileErrorSecurityOnWrite)) {
        return step + 3;
      }
      step += 10;
    }
    return 0;
  });
  EXPECT_EQ(outcome, 0);
}

}  // namespace
