#pragma once

// Small helpers for the thread tests: a latch with a bounded wait, and a
// thread to stop while it is inside a call.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/thread.h"
#include "testing/gate.h"

namespace ThreadTesting {

inline constexpr auto Bound = Testing::WaitBound;
using Testing::Gate;

// Marks, when it goes, that a thread left the scope that holds it, also by
// being stopped. It is also a handler for the unwinding to stop in on its
// way out, which the address sanitizer needs to clear the frames that the
// unwinding left; a thread that a test stops holds one in its entry.
struct LeavingMark {
  std::atomic<bool>& Left;
  ~LeavingMark() { Left.store(true); }
};

// Stops a thread while it is inside a call that must run to its end (a
// report, a trace dispatch). The thread calls the step over and over and
// reaches a cancellation point between steps only; code inside the step
// calls ReachedInside(). One stepping thread at a time per process: tests
// run it in a death-test child.
class SteppingThread {
 public:
  enum class Stop {
    // The owner's Terminate comes while the thread lingers at a
    // cancellation point in ReachedInside.
    ByOwnerWhileInside,
    // The owner's Terminate comes while the thread steps at full speed,
    // wherever it is then.
    ByOwnerWhileStepping,
    // The thread ends itself (Terminate on its own handle) in ReachedInside.
    Itself,
  };

  // Runs the thread until it has been stopped; true when it unwound out of
  // its entry without the entry returning, that is by being stopped.
  static bool StopInside(Stop stop, void (*step)()) {
    SteppingThread stepping(stop, step);
    Common::Thread thread(&Run, &stepping);
    stepping.Handle = &thread;
    stepping.HandleSet.Open();
    if (stop != Stop::Itself && stepping.Inside.WaitOpen()) {
      if (stop == Stop::ByOwnerWhileStepping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      thread.Terminate();
    }
    // Bounded: a thread that was not stopped returns from its entry.
    const bool ended = thread.Wait(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Bound).count()));
    if (!ended) {
      thread.Terminate();
      thread.Wait();
    }
    Current = nullptr;
    return ended && stepping.Left.load() && thread.GetExitCode() == Common::ThreadStillRunning;
  }

  static void ReachedInside() {
    SteppingThread* stepping = Current;
    if (!stepping) {
      return;
    }
    if (stepping->How == Stop::Itself) {
      stepping->Handle->Terminate();
    }
    stepping->Inside.Open();
    if (stepping->How == Stop::ByOwnerWhileInside) {
      // A cancellation point, long enough for the owner's Terminate to come
      // in while the thread is here.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  SteppingThread(Stop stop, void (*step)()) : How(stop), Step(step) { Current = this; }

  static uint32_t Run(void* argument) {
    auto& stepping = *static_cast<SteppingThread*>(argument);
    const LeavingMark leaving{stepping.Left};
    stepping.HandleSet.WaitOpen();
    // Ends long after any stop should have come, so that a stop that does
    // not work fails the test instead of hanging it.
    const auto giveUp = std::chrono::steady_clock::now() + Bound;
    while (std::chrono::steady_clock::now() < giveUp) {
      stepping.Step();
      pthread_testcancel();
    }
    return 0;
  }

  static inline SteppingThread* Current = nullptr;
  const Stop How;
  void (*const Step)();
  Common::Thread* Handle = nullptr;  // set before HandleSet opens
  Gate HandleSet;
  Gate Inside;
  std::atomic<bool> Left{false};  // the thread has left its entry
};

}  // namespace ThreadTesting
