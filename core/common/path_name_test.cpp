/*
 * Checks that the file name is whatever follows the last '/': nothing after a trailing slash, the
 * whole text without one, with backslashes as ordinary characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/path_name.h"

namespace {

TEST(GetPathFileName, TakesThePartAfterTheLastSlash) {
  struct Case {
    String path;
    String name;
  };
  const Case cases[] = {
      {u"/a/b/c.txt", u"c.txt"}, {u"b/c", u"c"}, {u"c.txt", u"c.txt"},
      {u"/a/b/", u""},           {u"/", u""},    {u"", u""},
      {u"a\\b", u"a\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPathFileName(c.path), c.name);
  }
}

}  // namespace
