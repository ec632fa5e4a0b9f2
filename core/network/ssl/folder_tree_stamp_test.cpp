/*
 * Builds a small folder tree with a link leading out of it, stamps it with StampFolderTree and
 * compares stamps taken before and after a change. The fixture makes the tree anew for each test,
 * and Stamp walks it afresh on each call. The remaining cases stamp a missing folder, a single
 * file and a path below a file.
 */
#include "folder_tree_stamp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/utf_conversion.h"
#include "testing/age_tree.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace Network {
namespace {

class FolderStamp : public ::testing::Test {
 protected:
  FolderStamp() {
    std::filesystem::create_directories(Root + "/sub");
    ::Testing::WriteTextFile(Root + "/a.pem", "a");
    ::Testing::WriteTextFile(Root + "/sub/b.pem", "b");
    ::Testing::WriteTextFile(Temp / "outside.pem", "o");
    // The target lies outside Root, so the walk meets it only through the link.
    std::filesystem::create_symlink(Temp / "outside.pem", Root + "/link.pem");
  }

  FolderTreeStamp Stamp() { return StampFolderTree(Utf8ToUtf16(Root)); }

  ::Testing::TempDir Temp;
  // Initialised from Temp, which therefore has to be declared first.
  const std::string Root = Temp / "trusted";
};

TEST_F(FolderStamp, NamesEveryEntryOfTheTreeAndStaysTheSameWhileNothingChanges) {
  const FolderTreeStamp stamp = Stamp();
  ASSERT_TRUE(stamp.Complete);
  std::vector<String> names;
  for (const FolderEntryStamp& entry : stamp.Entries) {
    names.push_back(entry.Name);
  }
  // The folder itself has the empty name and sorts first, which makes Entries[1] below the entry
  // of a.pem.
  EXPECT_EQ(names, (std::vector<String>{u"", u"a.pem", u"link.pem", u"sub", u"sub/b.pem"}));
  EXPECT_TRUE(IsSameTree(stamp, Stamp()));
  EXPECT_GE(stamp.Newest(), stamp.Entries[1].ChangeTime);
}

TEST_F(FolderStamp, EveryChangeInTheTreeOrBehindALinkGivesAnotherStamp) {
  // The changes run in this order on one tree and build on each other: "remove below" deletes the
  // c.pem that "add below" made. The rewrites keep the size at 1 byte, so the times have to give
  // them away, and behind the link only the Target fields can differ.
  const std::pair<std::string, std::function<void()>> changes[] = {
      {"rewrite in place", [&] { ::Testing::WriteTextFile(Root + "/a.pem", "A"); }},
      {"rewrite below", [&] { ::Testing::WriteTextFile(Root + "/sub/b.pem", "B"); }},
      {"rewrite behind a link", [&] { ::Testing::WriteTextFile(Temp / "outside.pem", "O"); }},
      {"add below", [&] { ::Testing::WriteTextFile(Root + "/sub/c.pem", "c"); }},
      {"add an empty directory", [&] { std::filesystem::create_directory(Root + "/sub/d"); }},
      {"remove below", [&] { std::filesystem::remove(Root + "/sub/c.pem"); }},
      {"replace by rename",
       [&] {
         ::Testing::WriteTextFile(Temp / "new.pem", "a");
         std::filesystem::rename(Temp / "new.pem", Root + "/a.pem");
       }},
  };
  for (const auto& [name, change] : changes) {
    ::Testing::AgeTree(Root);
    ::Testing::AgeTree(Temp / "outside.pem");
    // Taken anew for each change, so that an earlier one cannot account for the difference.
    const FolderTreeStamp before = Stamp();
    change();
    EXPECT_FALSE(IsSameTree(before, Stamp())) << name;
  }
}

TEST_F(FolderStamp, AMissingFolderIsAnEmptyStampAndAFileOneEntry) {
  const FolderTreeStamp missing = StampFolderTree(Utf8ToUtf16(Root + "/none"));
  EXPECT_TRUE(missing.Complete);
  EXPECT_TRUE(missing.Entries.empty());
  EXPECT_EQ(missing.Newest(), 0u);
  EXPECT_TRUE(IsSameTree(missing, StampFolderTree(Utf8ToUtf16(Root + "/none"))));

  const FolderTreeStamp file = StampFolderTree(Utf8ToUtf16(Root + "/a.pem"));
  ASSERT_EQ(file.Entries.size(), 1u);
  EXPECT_EQ(file.Entries[0].Name, u"");
  EXPECT_EQ(file.Entries[0].Size, 1u);

  // Below a file nothing can be looked at: that stamp equals none.
  const FolderTreeStamp belowFile = StampFolderTree(Utf8ToUtf16(Root + "/a.pem/x"));
  EXPECT_FALSE(belowFile.Complete);
  // IsSameTree requires both stamps to be complete, so an incomplete one does not even equal
  // itself.
  EXPECT_FALSE(IsSameTree(belowFile, belowFile));
}

}  // namespace
}  // namespace Network
