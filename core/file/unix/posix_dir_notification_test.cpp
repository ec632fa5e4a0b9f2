// Change notification as a POSIX directory arms it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file/posix_dir.h"
#include "testing/temp_dir.h"
#include "unix/dir_watch_testing.h"

namespace {

using namespace std::chrono_literals;

std::u16string Utf16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// Records the path text of each directory it is called with, and re-arms
// through that directory when asked to.
class PathRecorder : public dir_change_callback {
 public:
  void OnDirChanged(i_dir* directory) override {
    std::lock_guard guard(Lock);
    Paths.emplace_back(directory->GetPathText());
    if (RearmFromCallback) {
      directory->RearmNotification();
    }
    Changed.notify_all();
  }
  bool WaitForCalls(size_t count) {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, 10s, [&] { return Paths.size() >= count; });
  }
  std::vector<std::u16string> Called() {
    std::lock_guard guard(Lock);
    return Paths;
  }
  bool RearmFromCallback = false;

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::u16string> Paths;
};

struct Release {
  void operator()(dir_change_callback* callback) const { callback->Release(); }
};

// Whole seconds apart, so that no change hides in the clock's granularity.
void SetModificationTime(const std::string& path, int step) {
  const timespec times[2] = {{1000000000, 0}, {1000000000 + step, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class PosixDirNotification : public ::testing::Test {
 protected:
  void SetUp() override { FileTesting::SetDirWatchTimings(5, 20); }
  void TearDown() override { FileTesting::SetDirWatchTimings(100, 1000); }
  Testing::TempDir Temp;
};

TEST_F(PosixDirNotification, AChangeReachesTheCallbackWithADirectoryOfTheSamePath) {
  const std::string path = Temp / "watched";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  SetModificationTime(path, 0);
  std::unique_ptr<posix_dir> top = posix_dir::OpenCurrentDir();
  std::unique_ptr<i_dir> directory(top->OpenSubDir(Utf16(path).c_str()));
  ASSERT_NE(directory, nullptr);
  std::unique_ptr<PathRecorder, Release> recorder(new PathRecorder);
  recorder->RearmFromCallback = true;

  directory->EnableNotification(recorder.get());
  ASSERT_FALSE(directory->HasError());
  // The first poll only takes the baseline; change until a report comes,
  // each change a second later than the one before.
  int step = 0;
  while (recorder->Called().empty() && step < 200) {
    SetModificationTime(path, ++step);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(recorder->WaitForCalls(1));
  // Re-armed through the temporary directory, the watch reports again.
  const size_t reported = recorder->Called().size();
  SetModificationTime(path, step + 100);
  ASSERT_TRUE(recorder->WaitForCalls(reported + 1));
  EXPECT_EQ(recorder->Called().front(), Utf16(path + "/"));

  // Turned off, and the owner destroyed while armed, nothing is left behind.
  directory->EnableNotification(nullptr);
  EXPECT_FALSE(directory->HasError());
  directory->EnableNotification(recorder.get());
  directory.reset();
}

}  // namespace
