#pragma once

// One logical thread: what a handle stands for, shared by the handle and the
// system thread that runs it.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "thread_pool.h"

namespace ThreadPoolDetail {

class LogicalThread {
 public:
  LogicalThread(ThreadPoolEntry entry, void* argument, uint32_t level)
      : Entry(entry), Argument(argument), Level(level) {}
  LogicalThread(const LogicalThread&) = delete;
  LogicalThread& operator=(const LogicalThread&) = delete;

  // Called once each, in this order, by the system thread that runs it: the
  // entry function, then its result, which ends the thread and wakes every
  // waiter.
  uint32_t RunEntry() { return Entry(Argument); }
  void Finish(uint32_t exitCode);

  // Records the system thread that was given this thread; called once,
  // before the handle is handed out.
  void SetSystemThreadId(uint64_t id) { SystemThreadId = id; }
  uint64_t GetSystemThreadId() const { return SystemThreadId; }
  uint32_t GetLevel() const { return Level; }

  // True when the thread has ended within the time.
  bool WaitFor(uint32_t milliseconds);
  void Wait();
  bool HasEnded();
  uint32_t GetExitCode();

 private:
  const ThreadPoolEntry Entry;
  void* const Argument;
  const uint32_t Level;
  // Written before the handle exists and read only through the handle.
  uint64_t SystemThreadId = 0;

  std::mutex Lock;
  std::condition_variable EndedSignal;
  bool Ended = false;              // guarded by Lock
  uint32_t ExitCode = 0xFFFFFFFF;  // guarded by Lock
};

}  // namespace ThreadPoolDetail
