// Joining names to directory paths.
#include "unix/entry_path.h"

#include <gtest/gtest.h>

namespace {

TEST(EntryPath, NamesAreJoinedAndNormalised) {
  struct Case {
    const char* Directory;
    const char* Name;
    const char* Path;
  };
  const Case cases[] = {
      {"/a/b", "c", "/a/b/c"},
      {"/a/b", "../x", "/a/x"},
      {"/a/b", "/etc", "/etc"},  // an absolute name stands alone
      {"/a/b", "/etc/../var//log/", "/var/log"},
      {"/", "..", "/"},  // never above the root
      {"/a", "../../..", "/"},
      {"/a/b", "", "/a/b"},
      {"/a/b", ".", "/a/b"},
      {"/a/b", "./c/./d/", "/a/b/c/d"},
      {"/a/b", "c//d", "/a/b/c/d"},
      {"/a/b", "c/..", "/a/b"},
      {"/a/b", "...", "/a/b/..."},  // three dots are a name
      {"/a/b", "..c", "/a/b/..c"},
      {"/", "x", "/x"},
      {"/", "", "/"},
      {"/a//b/", "c", "/a/b/c"},  // the directory's own path is normalised too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinEntryPath(c.Directory, c.Name), c.Path)
        << c.Directory << " + " << c.Name;
  }
}

}  // namespace
