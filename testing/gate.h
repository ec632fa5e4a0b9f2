#pragma once

// A latch that test threads wait on, for a bounded time: once opened it stays
// open, and a wait that sees it closed for the whole bound fails instead of
// hanging the suite.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Testing {

// Every wait in the tests ends within this bound, whatever goes wrong.
inline constexpr std::chrono::seconds WaitBound{10};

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
    return Changed.wait_for(lock, WaitBound, [this] { return IsOpen; });
  }

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  bool IsOpen = false;
};

}  // namespace Testing
