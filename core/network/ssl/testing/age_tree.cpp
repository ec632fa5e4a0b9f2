/*
 * Sets access and modification times back, first on the path itself, then on what lies below a
 * directory.
 */
#include "testing/age_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace Testing {

void AgeTree(const std::string& path) {
  // 2001-09-09: older than anything a test writes.
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, AT_SYMLINK_NOFOLLOW), 0) << path;
  // symlink_status does not follow links, so a link to a directory stops here and its target's
  // tree stays untouched.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    return;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), past, AT_SYMLINK_NOFOLLOW), 0)
        << entry.path();
  }
}

}  // namespace Testing
