#include "common/safe_close.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* ModeVariable = "KORVANE_SAFE_CLOSE";

// The close-check mode is read when the library loads, so every mode is tried
// in a child that starts with it.
class SafeCloseMode : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv(ModeVariable); }
  void TearDown() override { unsetenv(ModeVariable); }
};

int OpenDevNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

[[noreturn]] void CloseTwiceAndExit() {
  int fd = OpenDevNull();
  if (fd < 0 || SafeClose(fd) != 0) {
    std::exit(2);
  }
  int result = SafeClose(fd);
  int error = errno;
  std::exit(result == -1 && error == EBADF ? 0 : 3);
}

// Closes the descriptor under a stream, so that the stream's own close finds
// it not open.
[[noreturn]] void FcloseOfClosedDescriptorAndExit() {
  FILE* stream = std::fopen("/dev/null", "r");
  if (!stream || close(fileno(stream)) != 0) {
    std::exit(2);
  }
  int result = SafeFclose(stream);
  int error = errno;
  std::exit(result == EOF && error == EBADF ? 0 : 3);
}

TEST(SafeClose, ClosesOpenDescriptorsAndStreams) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(SafeClose(fds[0]), 0);
  EXPECT_EQ(SafeClose(fds[1]), 0);
  FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  std::fputs("data", stream);
  EXPECT_EQ(SafeFclose(stream), 0);
}

TEST_F(SafeCloseMode, ClosingADescriptorThatIsNotOpenActsAsTheModeSays) {
  struct Case {
    const char* mode;
    int signal;  // 0: the failure is returned
  };
  const Case cases[] = {
      {nullptr, SIGABRT}, {"abort", SIGABRT},       {"please abort", SIGABRT},
      {"break", SIGTRAP}, {"abort break", SIGTRAP}, {"", 0},
      {"off", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "(unset)");
    if (c.mode) {
      setenv(ModeVariable, c.mode, 1);
    } else {
      unsetenv(ModeVariable);
    }
    if (c.signal) {
      EXPECT_EXIT(CloseTwiceAndExit(), ::testing::KilledBySignal(c.signal), "");
      EXPECT_EXIT(FcloseOfClosedDescriptorAndExit(), ::testing::KilledBySignal(c.signal), "");
    } else {
      EXPECT_EXIT(CloseTwiceAndExit(), ::testing::ExitedWithCode(0), "");
      EXPECT_EXIT(FcloseOfClosedDescriptorAndExit(), ::testing::ExitedWithCode(0), "");
    }
  }
}

TEST_F(SafeCloseMode, NullStreamCountsAsNotOpen) {
  EXPECT_EXIT(SafeFclose(nullptr), ::testing::KilledBySignal(SIGABRT), "");
  setenv(ModeVariable, "off", 1);
  EXPECT_EXIT(
      {
        int result = SafeFclose(nullptr);
        std::exit(result == EOF && errno == EBADF ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SafeCloseMode, FailedFinalFlushIsReturnedNotFatal) {
  if (access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/full";
  }
  // Default mode: a descriptor that is not open would abort, a full device
  // must not.
  EXPECT_EXIT(
      {
        FILE* stream = std::fopen("/dev/full", "w");
        if (!stream) {
          std::exit(2);
        }
        std::fputs("lost data", stream);
        int result = SafeFclose(stream);
        int error = errno;
        std::exit(result == EOF && error == ENOSPC ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SafeCloseMode, ModeIsFixedAtLoad) {
  EXPECT_EXIT(
      {
        // Too late: the mode was read when the program started.
        setenv(ModeVariable, "off", 1);
        CloseTwiceAndExit();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
