#pragma once

// What the tests of change notification watch it through: the polling
// thread's stats, counted and held per path (install StatLog::Stat with
// SetDirWatchStat), and a callback that records its calls.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "file/dir.h"
#include "testing/gate.h"
#include "testing/posix_dir_at.h"
#include "testing/watched_dir.h"

namespace FileTesting {

// Every stat that the polling thread makes, counted per path; the stats of
// one path can be held until the test lets them go.
class StatLog {
 public:
  // Never destroyed: the polling thread may still stat while the process
  // exits.
  static StatLog& Get() {
    static StatLog* const log = new StatLog;
    return *log;
  }

  void Reset() {
    std::lock_guard guard(Lock);
    Counts.clear();
    HeldPath.clear();
  }

  // The next stat of path waits, after Entered opens, until Go opens.
  void Hold(const std::string& path) {
    std::lock_guard guard(Lock);
    HeldPath = path;
    Entered = std::make_shared<Testing::Gate>();
    Go = std::make_shared<Testing::Gate>();
  }
  bool WaitEntered() { return Current(Entered)->WaitOpen(); }
  void LetGo() { Current(Go)->Open(); }

  int Count(const std::string& path) {
    std::lock_guard guard(Lock);
    return Counts[path];
  }
  int Total() {
    std::lock_guard guard(Lock);
    int total = 0;
    for (const auto& item : Counts) {
      total += item.second;
    }
    return total;
  }
  // True when path has been polled at least count times within the bound.
  bool WaitForPolls(const std::string& path, int count) {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, Testing::WaitBound, [&] { return Counts[path] >= count; });
  }

  static int Stat(const char* path, struct stat* result) { return Get().Record(path, result); }

 private:
  std::shared_ptr<Testing::Gate> Current(const std::shared_ptr<Testing::Gate>& gate) {
    std::lock_guard guard(Lock);
    return gate;
  }

  int Record(const char* path, struct stat* status) {
    std::shared_ptr<Testing::Gate> entered;
    std::shared_ptr<Testing::Gate> go;
    {
      std::lock_guard guard(Lock);
      if (!HeldPath.empty() && HeldPath == path) {
        HeldPath.clear();
        entered = Entered;
        go = Go;
      }
    }
    if (entered) {
      entered->Open();
      go->WaitOpen();
    }
    const int result = ::stat(path, status);
    // Counted once the time is read: a change after a counted poll is one
    // that the poll did not see.
    std::lock_guard guard(Lock);
    ++Counts[path];
    Changed.notify_all();
    return result;
  }

  std::mutex Lock;
  std::condition_variable Changed;
  std::map<std::string, int> Counts;
  std::string HeldPath;
  std::shared_ptr<Testing::Gate> Entered = std::make_shared<Testing::Gate>();
  std::shared_ptr<Testing::Gate> Go = std::make_shared<Testing::Gate>();
};

// Counts its calls and the paths of the directories it was called with (the
// native path of a WatchedDir, the path text of others), and
// runs an action inside each call. Opens Gone when it is deleted.
class Recorder : public dir_change_callback {
 public:
  explicit Recorder(std::shared_ptr<Testing::Gate> gone = nullptr) : Gone(std::move(gone)) {}
  ~Recorder() override {
    if (Gone) {
      Gone->Open();
    }
  }

  void OnDirChanged(i_dir* directory) override {
    std::function<void(i_dir*)> action;
    {
      std::lock_guard guard(Lock);
      const auto* watched = dynamic_cast<const WatchedDir*>(directory);
      Paths.push_back(watched ? watched->NativePath : Narrow(directory->GetPathText()));
      action = Action;
    }
    if (action) {
      action(directory);
    }
    std::lock_guard guard(Lock);
    ++Calls;
    Changed.notify_all();
  }

  void SetAction(std::function<void(i_dir*)> action) {
    std::lock_guard guard(Lock);
    Action = std::move(action);
  }
  // True when count calls have returned within the bound.
  bool WaitForCalls(size_t count, std::chrono::milliseconds bound = Testing::WaitBound) {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, bound, [&] { return Calls >= count; });
  }
  size_t CallCount() {
    std::lock_guard guard(Lock);
    return Calls;
  }
  std::vector<std::string> CalledPaths() {
    std::lock_guard guard(Lock);
    return Paths;
  }

 private:
  std::shared_ptr<Testing::Gate> Gone;
  std::mutex Lock;
  std::condition_variable Changed;
  std::function<void(i_dir*)> Action;
  size_t Calls = 0;
  std::vector<std::string> Paths;
};

// The test's own (first) reference to a recorder.
struct ReleaseRecorder {
  void operator()(Recorder* recorder) const { recorder->Release(); }
};
using RecorderRef = std::unique_ptr<Recorder, ReleaseRecorder>;

inline RecorderRef MakeRecorder(std::shared_ptr<Testing::Gate> gone = nullptr) {
  return RecorderRef(new Recorder(std::move(gone)));
}

// Directories get modification times of their own, whole seconds apart, so
// that a change never hides in the file system's clock granularity.
inline constexpr time_t BaseTime = 1000000000;

inline void SetModificationTime(const std::string& path, int step) {
  const timespec times[2] = {{BaseTime, 0}, {BaseTime + step, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace FileTesting
