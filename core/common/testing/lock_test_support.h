#pragma once

// Helpers for the tests of locks and events: a thread whose waits are all
// bounded, and a log of the assertions that fail while it lives.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace LockTesting {

// A body run on a thread of its own; the test asks whether it has finished
// within a time. The destructor joins it, and when the body has still not
// finished after JoinLimit (a deadlock in the code under test) it ends the
// test program with a message instead of letting the run hang.
class BoundedThread {
 public:
  static constexpr std::chrono::seconds JoinLimit{10};

  explicit BoundedThread(std::function<void()> body)
      : Worker([this, body = std::move(body)] {
          body();
          std::lock_guard<std::mutex> guard(Lock);
          Done = true;
          Finished.notify_all();
        }) {}

  ~BoundedThread() {
    if (!FinishesWithin(JoinLimit)) {
      std::fprintf(stderr, "a test thread did not finish within %lld s\n",
                   static_cast<long long>(JoinLimit.count()));
      std::abort();
    }
    Worker.join();
  }

  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;

  // True once the body has returned; waits at most limit for it.
  bool FinishesWithin(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(Lock);
    return Finished.wait_for(lock, limit, [this] { return Done; });
  }

  bool IsFinished() { return FinishesWithin(std::chrono::milliseconds(0)); }

 private:
  std::mutex Lock;
  std::condition_variable Finished;
  bool Done = false;   // guarded by Lock
  std::thread Worker;  // last: the body may start before the constructor returns
};

}  // namespace LockTesting
