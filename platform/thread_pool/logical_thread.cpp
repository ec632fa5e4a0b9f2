#include "logical_thread.h"

#include <chrono>

namespace ThreadPoolDetail {

void LogicalThread::Finish(uint32_t exitCode) {
  std::lock_guard lock(Lock);
  ExitCode = exitCode;
  Ended = true;
  EndedSignal.notify_all();
}

bool LogicalThread::WaitFor(uint32_t milliseconds) {
  std::unique_lock lock(Lock);
  // A steady-clock wait: a change of the wall clock neither ends nor
  // stretches it.
  return EndedSignal.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [this] { return Ended; });
}

void LogicalThread::Wait() {
  std::unique_lock lock(Lock);
  EndedSignal.wait(lock, [this] { return Ended; });
}

bool LogicalThread::HasEnded() {
  std::lock_guard lock(Lock);
  return Ended;
}

uint32_t LogicalThread::GetExitCode() {
  std::lock_guard lock(Lock);
  return ExitCode;
}

}  // namespace ThreadPoolDetail
