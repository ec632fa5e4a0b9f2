/*
 * Makes the directory under TMPDIR, or under /tmp when that is unset or empty.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace Testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/talvern-test-XXXXXX";
  // mkdtemp writes the final name into pattern in place.
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  Root = pattern;
}

TempDir::~TempDir() {
  // Taking the error code keeps a failed removal from throwing here.
  std::error_code ignored;
  std::filesystem::remove_all(Root, ignored);
}

}  // namespace Testing
