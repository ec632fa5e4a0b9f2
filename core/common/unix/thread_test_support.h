#pragma once

// Small helpers for the thread tests: a latch with a bounded wait and a log
// of failed assertions that any thread may add to.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ThreadTesting {

// Every wait in the tests ends within this bound, whatever goes wrong.
inline constexpr std::chrono::seconds Bound{10};

class Gate {
 public:
  void Open() {
    std::lock_guard lock(Lock);
    IsOpen = true;
    Changed.notify_all();
  }
  // True when the gate is open or opens within the bound.
  bool WaitOpen() {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, Bound, [this] { return IsOpen; });
  }

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  bool IsOpen = false;
};

}  // namespace ThreadTesting
