#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

bool IsDeathTestChild(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) {
      return true;
    }
  }
  return false;
}

// Every temporary directory of this run goes into one directory that the run
// removes at its end. Death-test children and forked children cannot remove
// their own (they end without unwinding), and they inherit TMPDIR, so their
// directories are gone with the run's.
class RunDirectory {
 public:
  RunDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/talvern-run-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      // Open to all like /tmp itself: children that drop their privileges
      // make and reach their directories here too.
      chmod(pattern.c_str(), 01777);
      Path = pattern;
      setenv("TMPDIR", Path.c_str(), 1);
    }
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  ~RunDirectory() {
    if (!Path.empty() && getpid() == Owner) {
      std::error_code ignored;
      std::filesystem::remove_all(Path, ignored);
    }
  }

 private:
  std::string Path;
  pid_t Owner = getpid();
};

}  // namespace

int main(int argc, char** argv) {
  // Death tests re-execute the test binary, so a child reads its environment
  // (assertion and close modes are read once per process) afresh and no
  // thread of the parent is forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Asked before the flags are taken out of argv.
  const bool deathTestChild = IsDeathTestChild(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (deathTestChild) {
    return RUN_ALL_TESTS();
  }
  const RunDirectory runDirectory;
  return RUN_ALL_TESTS();
}
