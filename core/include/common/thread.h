#pragma once

// Threads: the handle interface through which every thread of the system is
// reached, and its two kinds: a POSIX thread of the library's own
// (Common::Thread) and a thread of the platform's thread-pool library
// (CreateThread, CreateImpersonatedThread). Both start with every signal
// blocked, so no asynchronous signal reaches them unless they unblock it.
//
// A handle has one owner, which alone calls its operations (the thread
// itself may call them too where a kind says what happens then); the thread
// it stands for runs independently of it.

#include <cstdint>
#include <memory>

#include "common/non_copyable.h"

namespace Common {

// A thread's entry function: runs on the new thread with the argument given
// at creation; its result becomes the thread's exit code. Exceptions must not
// leave it.
using ThreadEntry = uint32_t (*)(void* argument);

// Priority levels.
inline constexpr uint32_t ThreadPriorityLowest = 0;
inline constexpr uint32_t ThreadPriorityBelowNormal = 1;
inline constexpr uint32_t ThreadPriorityNormal = 2;
inline constexpr uint32_t ThreadPriorityHighest = 3;

// The exit code of a thread whose entry function has not returned.
inline constexpr uint32_t ThreadStillRunning = 0xFFFFFFFF;

// The owned handle of one thread. The order of the virtual operations is
// fixed (destructor, Wait, Wait with time-out, Terminate, GetId, SetPriority,
// GetPriority, GetExitCode).
class ThreadAccessor : NonCopyable {
 public:
  virtual ~ThreadAccessor() = default;

  // Returns once the thread has ended (at once when it already has). A
  // thread must not wait for itself.
  virtual void Wait() = 0;
  // True when the thread ended within the time (then as Wait ()); false
  // when it still runs.
  virtual bool Wait(uint32_t milliseconds) = 0;
  // Ends the thread (see the kind for how); nothing when it has ended.
  virtual void Terminate() = 0;
  // The thread's POSIX id as a 64-bit value.
  virtual uint64_t GetId() = 0;
  virtual void SetPriority(uint32_t level) = 0;
  virtual uint32_t GetPriority() = 0;
  // The entry function's result; ThreadStillRunning until it has returned.
  virtual uint32_t GetExitCode() = 0;

 protected:
  ThreadAccessor() = default;
};

// A POSIX thread of the library's own, started by the constructor.
//
// The owner must call Wait (or a Wait (ms) that answers true) before the
// object goes; destroying a thread that was not waited for asserts and
// leaves the thread running, detached; destroying it on the thread itself
// (when the thread frees the object that owns its handle) detaches it
// without an assertion, since nobody can wait for it then. The state that the thread and the
// handle share lives until both are done with it, so the thread may outlive
// its handle and the handle its thread.
//
// Own threads keep the default, deferred cancellation: Terminate from
// another thread stops the thread at its next cancellation point (a blocking
// call such as a wait, read, poll or sleep), unwinding its stack so that its
// locks and other RAII holders are released, and returns once it has
// stopped. A thread that never reaches a cancellation point is never stopped
// by Terminate, which then waits with it. The unwinding (also that of a
// thread ending itself) passes catch (...) blocks, which must rethrow it.
class Thread final : public ThreadAccessor {
 public:
  // Starts the thread at once. Throws Common::Error code 7
  // (ErrorCannotCreateThread) with the system's errno reason when the
  // thread cannot be started.
  Thread(ThreadEntry entry, void* argument);
  ~Thread() override;

  // Waiting for itself asserts and returns at once.
  void Wait() override;
  bool Wait(uint32_t milliseconds) override;
  // From the thread itself: marks it ended and ends it at once, without an
  // exit code; its owner's Wait then returns. From another thread: cancels
  // it and waits until it has stopped (see above), also without an exit code.
  void Terminate() override;
  // 0 once the thread has been waited for.
  uint64_t GetId() override;
  // Levels map onto the thread's scheduling policy, which stays as it is:
  // 0 its minimum priority, 1 just below the middle, 2 the middle, 3 the
  // maximum; other levels change nothing. Under the default time-sharing
  // policy min and max are both 0, so every thread reads as level 0 and
  // setting a level changes nothing. After the thread has ended, setting
  // does nothing and getting answers 2; once it has been waited for, both
  // assert.
  void SetPriority(uint32_t level) override;
  uint32_t GetPriority() override;
  uint32_t GetExitCode() override;

 private:
  struct Record;
  static void* Run(void* startReference);

  std::shared_ptr<Record> Data;
};

}  // namespace Common

// Threads of the platform's thread-pool library. The entry runs with the
// argument on a pool thread (one that may have run other pool threads before,
// so its thread-local values are not fresh); CreateImpersonatedThread's
// thread runs under the identity of the creating thread. Every caller passes
// level ThreadPriorityNormal. A failure to create throws Common::Error code 7
// (ErrorCannotCreateThread, no text, at the function's own location).
//
// The handle's Wait, Wait (ms), GetId, GetPriority and GetExitCode throw the
// Common::Error that the pool library reports when it fails (a report that
// holds no readable error is thrown as code 7). Terminate and SetPriority
// are not supported for pool threads: they assert and do nothing.
// Destroying the handle releases it without waiting; the thread goes on.
std::unique_ptr<Common::ThreadAccessor> CreateThread(Common::ThreadEntry entry, void* argument,
                                                     uint32_t level);
std::unique_ptr<Common::ThreadAccessor> CreateImpersonatedThread(Common::ThreadEntry entry,
                                                                 void* argument, uint32_t level);
