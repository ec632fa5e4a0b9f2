// EnsureDirectoryExists over directory doubles that stand for paths of a
// small tree kept in memory.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/utf_conversion.h"
#include "file/file_utilities.h"
#include "testing/object_model_doubles.h"

namespace {

using FileTesting::DirWorld;
using FileTesting::PlainDir;
using FileTesting::PlainIterator;

// The paths of a tree and how they answer.
struct Layout {
  // CreateDir adds the paths it makes here, so later calls on the same tree see them as existing
  // parents.
  std::set<String> Existing{};
  // Creation here fails with 0x40014 although the parent exists.
  std::set<String> Denied{};
  // Reported as missing by GetSelfIterator, found by CreateDir: another
  // process has just created them.
  std::set<String> JustCreated{};
  // OpenSubDir("..") of these gives null; GetPathText of these is empty.
  std::set<String> WithoutParent{};
  std::set<String> WithoutPathText{};
};

// The tree the directories of one test stand for. Alive (in the world)
// counts every directory and iterator object that exists.
struct Tree {
  // The directories and iterators keep references into the tree, so it has to outlive them.
  DirWorld World;
  Layout Paths;
  // The already-exists error comes wrapped as the reason of a create error.
  bool WrapAlreadyExists = false;
  // Every CreateDir call, in order, and whether its rights were the caller's.
  std::vector<String> Created;
  // Pointers are kept rather than values, so a test can tell the caller's own object from an equal
  // copy.
  std::vector<const access_rights*> RightsPassed;
};

// "/a/b" gives "/a", and "/a" gives "/" because its slash is at 0. The root is its own parent.
String ParentOf(const String& path) {
  const size_t slash = path.rfind(u'/');
  return slash == 0 || slash == String::npos ? String(u"/") : path.substr(0, slash);
}

class CountedIterator : public PlainIterator {
 public:
  explicit CountedIterator(DirWorld& world) : World(world) { ++World.Alive; }
  ~CountedIterator() override { --World.Alive; }
  DirWorld& World;
};

// A directory object is a path and nothing more. It can stand for a directory that does not exist,
// since the shared Layout is asked at the time of the call.
class TreeDir : public PlainDir {
 public:
  TreeDir(Tree& tree, String path) : PlainDir(tree.World), Files(tree), Path(std::move(path)) {}

  // The probe for existence. The iterator is a new object that the caller has to release, and one
  // that is kept shows up in World.Alive.
  iterator* GetSelfIterator() override {
    if (Files.Paths.Existing.count(Path) != 0 && Files.Paths.JustCreated.count(Path) == 0) {
      return new CountedIterator(World);
    }
    SetLastError(MakeFileError(FileErrorDoesNotExist, TALVERN_LOCATION));
    return nullptr;
  }

  // The result is a new object even for a missing path. From "/" the child "a" gives "/a" and not
  // "//a". Going up from the root gives the root again, so null marks just the paths in
  // WithoutParent.
  rio_dir* OpenSubDir(const char16_t* name) override {
    const String child(name);
    if (child == u"..") {
      return Files.Paths.WithoutParent.count(Path) != 0 ? nullptr : new TreeDir(Files, ParentOf(Path));
    }
    return new TreeDir(Files, child == u"." ? Path : (Path == u"/" ? u"" : Path) + u"/" + child);
  }
  using PlainDir::OpenSubDir;

  const char16_t* GetPathText() override {
    return Files.Paths.WithoutPathText.count(Path) != 0 ? u"" : Path.c_str();
  }

  // Gives 0 for the same path, 1 when this directory is an ancestor of other, and 2 otherwise. The
  // slash added to the prefix keeps "/a" from passing as an ancestor of "/ab", while "/a/b" does
  // begin with "/a/".
  int32_t IsSameOrParent(i_dir* other) override {
    const String& otherPath = dynamic_cast<TreeDir&>(*other).Path;
    if (otherPath == Path) {
      return 0;
    }
    const String prefix = Path == u"/" ? Path : Path + u"/";
    return otherPath.compare(0, prefix.size(), prefix) == 0 ? 1 : 2;
  }

  // The outcome is reported through the last error. Existence is tested first, so a JustCreated
  // path that is also in Existing answers already-exists. A missing parent comes before Denied, so
  // a denied path reports denial once its parent is there.
  void CreateDir(const char16_t* name, const access_rights* rights) override {
    EXPECT_EQ(String(name), u".");
    Files.Created.push_back(Path);
    Files.RightsPassed.push_back(rights);
    if (Files.Paths.Existing.count(Path) != 0) {
      Common::Error exists = MakeFileError(FileErrorAlreadyExists, TALVERN_LOCATION);
      SetLastError(Files.WrapAlreadyExists
                       ? MakeFileError(FileErrorCreate, TALVERN_LOCATION).SetReason(exists)
                       : exists);
    } else if (Path == u"/" || Files.Paths.Existing.count(ParentOf(Path)) == 0) {
      SetLastError(MakeFileError(FileErrorDoesNotExist, TALVERN_LOCATION));
    } else if (Files.Paths.Denied.count(Path) != 0) {
      SetLastError(MakeFileError(FileErrorAccessDenied, TALVERN_LOCATION));
    } else {
      Files.Paths.Existing.insert(Path);
      // The empty error replaces whatever an earlier failed call left on this object.
      SetLastError(Common::Error());
    }
  }

  Tree& Files;
  const String Path;
};

// Joins the paths into one string, so that a failed comparison prints both sequences in readable
// form.
std::string Narrow(const std::vector<String>& paths) {
  std::string text;
  for (const String& path : paths) {
    text += Utf16ToUtf8(path) + " ";
  }
  return text;
}

struct Case {
  const char* What;
  String Directory;
  Layout Paths;
  std::vector<String> ExpectedCreations;
  uint32_t ExpectedCode;
};

// With only "/" existing, "/a/b/c" and "/a/b" fail for want of a parent and "/a" succeeds, after
// which "/a/b" and "/a/b/c" are tried again. In the refused case the denial of "/a/b" on the way
// up does not stop the climb: "/a" answers already-exists, and the second denial of "/a/b" is the
// result.
const Case Cases[] = {
    {"an existing directory is not created", u"/a/b", {.Existing = {u"/", u"/a", u"/a/b"}}, {}, 0},
    {"a directory whose parent exists", u"/a/b", {.Existing = {u"/", u"/a"}}, {u"/a/b"}, 0},
    {"a missing parent is made first",
     u"/a/b/c",
     {.Existing = {u"/", u"/a"}},
     {u"/a/b/c", u"/a/b", u"/a/b/c"},
     0},
    {"missing ancestors are made from the outermost down",
     u"/a/b/c",
     {.Existing = {u"/"}},
     {u"/a/b/c", u"/a/b", u"/a", u"/a/b", u"/a/b/c"},
     0},
    {"a creation refused on the way down ends it",
     u"/a/b/c",
     {.Existing = {u"/", u"/a"}, .Denied = {u"/a/b"}},
     {u"/a/b/c", u"/a/b", u"/a", u"/a/b"},
     FileErrorAccessDenied},
    {"a directory another process created meanwhile",
     u"/a/b",
     {.Existing = {u"/", u"/a", u"/a/b"}, .JustCreated = {u"/a/b"}},
     {u"/a/b"},
     0},
    {"nothing found to exist up to the root", u"/a/b", {}, {u"/a/b", u"/a", u"/"},
     FileErrorDoesNotExist},
    {"no parent to climb to",
     u"/a/b",
     {.Existing = {u"/"}, .WithoutParent = {u"/a/b"}},
     {u"/a/b"},
     FileErrorDoesNotExist},
    {"no parent above an ancestor", u"/a/b", {.WithoutParent = {u"/a"}}, {u"/a/b", u"/a"},
     FileErrorDoesNotExist},
    {"an ancestor without path text",
     u"/a/b",
     {.Existing = {u"/"}, .WithoutPathText = {u"/a"}},
     {u"/a/b"},
     FileErrorDoesNotExist},
};

TEST(EnsureDirectoryExists, Cases) {
  // The wrapped form must change no outcome. It matters where CreateDir meets an existing path, as
  // in the refused case and the one with another process.
  for (bool wrapped : {false, true}) {
    for (const Case& c : Cases) {
      SCOPED_TRACE(std::string(c.What) + (wrapped ? ", already-exists wrapped" : ""));
      Tree tree;
      // A copy, because CreateDir inserts into Existing and the table serves both passes.
      tree.Paths = c.Paths;
      tree.WrapAlreadyExists = wrapped;
      const access_rights rights{0, 0750};
      {
        // The inner scope destroys the caller's directory before the last count of live objects.
        TreeDir directory(tree, c.Directory);
        const Common::Error error = EnsureDirectoryExists(directory, &rights);
        EXPECT_EQ(error.GetCode(), c.ExpectedCode);
        EXPECT_EQ(Narrow(tree.Created), Narrow(c.ExpectedCreations));
        // Holds for the ancestors too: they are created with the caller's rights, by the same
        // pointer.
        for (const access_rights* passed : tree.RightsPassed) {
          EXPECT_EQ(passed, &rights);
        }
        // Also checked for the failing cases: the error travels in the return value and does not
        // stay on the directory.
        EXPECT_FALSE(directory.HasError());
        EXPECT_EQ(tree.World.Alive, 1);  // only the caller's directory
      }
      EXPECT_EQ(tree.World.Alive, 0);
    }
  }
}

TEST(EnsureDirectoryExists, NullRightsArePassedOn) {
  Tree tree;
  tree.Paths.Existing = {u"/"};
  TreeDir directory(tree, u"/new");
  EXPECT_TRUE(EnsureDirectoryExists(directory, nullptr).IsEmpty());
  // Stops the test here if nothing was created, since the next check reads element 0.
  ASSERT_EQ(tree.RightsPassed.size(), 1u);
  EXPECT_EQ(tree.RightsPassed[0], nullptr);
}

}  // namespace
