/*
 * Runs the directory item against real files in a temporary directory. A factory over "/" turns an
 * absolute path into an item, creating what is missing; the item then lists its entries as keys,
 * and an entry's iterator deletes the file behind it. The tests compare what the item reports with
 * what is on disk, including failures, where the error must come back and the caller's state must
 * stay as it was.
 */
#include "common_dir_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "common/registry/registry_errors.h"
#include "common/utf_conversion.h"
#include "file/posix_dir.h"
#include "testing/temp_dir.h"

namespace Common::Registry {
namespace {

// The current directory's object serves only to obtain the one for "/", which the factory then
// owns. Create walks down from there, so the absolute paths of the tests resolve from the root.
std::unique_ptr<ItemFab> FabOverFileSystemRoot() {
  std::unique_ptr<posix_dir> current = posix_dir::OpenCurrentDir();
  return CreateCommonDirItemFab(std::unique_ptr<rio_dir>(current->OpenSubDir(u"/")));
}

void WriteFile(const std::string& path) { std::ofstream(path) << "x"; }

// Uses lstat, so a link counts as an entry even when its target is missing.
bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

TEST(KeyNameOfFile, IsTheTextBetweenExactAffixesElseTheWholeName) {
  struct Case {
    String FileName;
    String Prefix;
    String Expected;
  };
  // The affixes are compared exactly and cut by length: ".hkcu_.config" has 13 units, 6 of prefix
  // and 7 of suffix, which leaves an empty name.
  const Case cases[] = {
      {u"YOL.config", u"", u"YOL"},
      {u"YOL.CONFIG", u"", u"YOL.CONFIG"},
      {u"YOL.config.tmp", u"", u"YOL.config.tmp"},
      {u"Policies", u"", u"Policies"},
      {u".config", u"", u""},
      {u".hkcu_X.config", u".hkcu_", u"X"},
      {u".HKCU_X.config", u".hkcu_", u".HKCU_X.config"},
      {u"X.config", u".hkcu_", u"X.config"},
      {u".hkcu_.config", u".hkcu_", u""},
      // Prefix and suffix would overlap: shorter than both together.
      {u".hkcu_config", u".hkcu_", u".hkcu_config"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyNameOfFile(c.FileName, c.Prefix, u".config"), c.Expected)
        << Utf16ToUtf8(c.FileName);
  }
}

TEST(CommonDirItemFab, CreatesTheDirectoryAndItsMissingAncestors) {
  ::Testing::TempDir temp;
  std::unique_ptr<Item> item;
  // An Error is true when it holds a failure, so ASSERT_FALSE demands success. The doubled slash
  // yields an empty component, which Create skips.
  ASSERT_FALSE(
      FabOverFileSystemRoot()->Create({Utf8ToUtf16(temp / "a//b/c"), u"", u".config"}, item));
  ASSERT_TRUE(item);
  EXPECT_TRUE(Exists(temp / "a/b/c"));
  EXPECT_FALSE(item->CreateProps());
}

TEST(CommonDirItemFab, ADirectoryThatCannotBeMadeGivesTheFileLayersError) {
  ::Testing::TempDir temp;
  WriteFile(temp / "file");
  std::unique_ptr<Item> item;
  // A regular file stands where an ancestor directory is needed. The high word tells the layers
  // apart: 4 here, where the factory's own errors, such as 0xBE0066, carry 0xBE.
  Error error =
      FabOverFileSystemRoot()->Create({Utf8ToUtf16(temp / "file/sub"), u"", u".config"}, item);
  EXPECT_EQ(HighWord(error.GetCode()), 4u) << std::hex << error.GetCode();
  EXPECT_FALSE(item);
  EXPECT_FALSE(CreateCommonDirItemFab(nullptr)
                   ->Create({Utf8ToUtf16(temp.Path()), u"", u""}, item)
                   .IsEmpty());
}

class DirItem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(
        FabOverFileSystemRoot()->Create({Utf8ToUtf16(Temp.Path()), u"", u".config"}, Directory));
  }

  // Deletes the listed entry of the key name; whether the child's nodes were
  // invalidated goes to invalidated.
  Error DeleteEntry(const String& keyName, bool& invalidated) {
    // Reset first, so that a true afterwards can only come from the callback of this deletion.
    invalidated = false;
    // The iterator borrows the directory object and affixes of the item, so Directory must outlive
    // it.
    std::unique_ptr<ItemIterator> entries = Directory->CreateIterator();
    while (entries->IsValid() && entries->GetName() != keyName) {
      entries->Next();
    }
    EXPECT_TRUE(entries->IsValid());
    return entries->Delete([&invalidated] { invalidated = true; });
  }

  ::Testing::TempDir Temp;
  std::unique_ptr<Item> Directory;
};

TEST_F(DirItem, ListsEveryEntryAsAKeyUnderItsKeyName) {
  for (const char* name : {"YOL.config", "YOL.CONFIG", "YOL.config.tmp"}) {
    WriteFile(Temp / name);
  }
  ASSERT_EQ(mkdir((Temp / "Policies").c_str(), 0755), 0);
  std::set<String> names;
  for (auto entries = Directory->CreateIterator(); entries->IsValid(); entries->Next()) {
    EXPECT_EQ(entries->GetSort(), KEY);
    names.insert(entries->GetName());
  }
  // Only the exact suffix is cut, so YOL.CONFIG keeps its full name, and the subdirectory is
  // listed as a key too. A set is compared because listing order is not fixed.
  EXPECT_EQ(names, (std::set<String>{u"YOL", u"YOL.CONFIG", u"YOL.config.tmp", u"Policies"}));
}

TEST_F(DirItem, HoldsNoValues) {
  std::unique_ptr<Item> value;
  EXPECT_EQ(Directory->CreateSubitem(VALUE, u"Port", value).GetCode(), RegistryErrorNotSupported);
  EXPECT_FALSE(value);
}

TEST_F(DirItem, DeletingAnEntryRemovesItsFileThenDropsItsNodes) {
  WriteFile(Temp / "YOL.config");
  bool invalidated = false;
  EXPECT_FALSE(DeleteEntry(u"YOL", invalidated));
  EXPECT_TRUE(invalidated);
  EXPECT_FALSE(Exists(Temp / "YOL.config"));
}

// A key file that cannot be removed (here a directory stands under its
// name) is reported, and the open key keeps its data.
TEST_F(DirItem, AFailedRemovalIsReportedAndKeepsTheNodes) {
  ASSERT_EQ(mkdir((Temp / "YOL.config").c_str(), 0755), 0);
  WriteFile(Temp / "YOL.config/inside");
  bool invalidated = true;
  Error error = DeleteEntry(u"YOL", invalidated);
  // Opening a directory for writing fails with EISDIR, so Remove takes no lock and goes straight
  // to removing the entry. That error leaves the iterator's Delete before the callback is reached.
  EXPECT_EQ(error.GetCode(), 0x40008u);
  EXPECT_FALSE(invalidated);
  EXPECT_TRUE(Exists(Temp / "YOL.config/inside"));
}

}  // namespace
}  // namespace Common::Registry
