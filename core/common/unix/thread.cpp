// Threads of the library's own over POSIX threads.
#include "common/thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/assert.h"
#include "common/error.h"
#include "common/thread_testing.h"
#include "thread_priority.h"

namespace Common {

namespace {

std::atomic<uint32_t> FailingStarts{0};

bool TakeFailingStart() {
  uint32_t count = FailingStarts.load();
  while (count != 0 && !FailingStarts.compare_exchange_weak(count, count - 1)) {
  }
  return count != 0;
}

}  // namespace

// Shared by the handle and the running thread; each holds one reference.
struct Thread::Record {
  Record(ThreadEntry entry, void* argument) : Entry(entry), Argument(argument) {}

  // 0 before the start succeeded and after the thread has been joined (or
  // detached). Set by the constructor under Lock, which the new thread takes
  // before anything else; changed later only by the owner.
  pthread_t Handle = 0;
  std::mutex Lock;
  std::condition_variable EndedSignal;
  const ThreadEntry Entry;
  void* const Argument;
  std::atomic<uint32_t> ExitCode{ThreadStillRunning};
  bool Finished = false;  // guarded by Lock
};

Thread::Thread(ThreadEntry entry, void* argument)
    : Data(std::make_shared<Record>(entry, argument)) {
  // The new thread's reference, handed over through the start argument.
  auto startReference = std::make_unique<std::shared_ptr<Record>>(Data);

  // A new thread inherits the creator's signal mask: block everything around
  // the start, so the thread never takes an asynchronous signal.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int result;
  {
    std::lock_guard lock(Data->Lock);
    pthread_t handle;
    result = TakeFailingStart()
                 ? EAGAIN
                 : pthread_create(&handle, nullptr, &Thread::Run, startReference.get());
    if (result == 0) {
      Data->Handle = handle;
      static_cast<void>(startReference.release());  // the thread owns it now
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  if (result != 0) {
    Error error(ErrorCannotCreateThread, TALVERN_LOCATION);
    AddPosixError(error, result);
    throw error;
  }
}

void* Thread::Run(void* startReference) {
  // Released also when the thread ends early (Terminate, cancellation),
  // since both unwind the stack.
  std::unique_ptr<std::shared_ptr<Record>> reference(
      static_cast<std::shared_ptr<Record>*>(startReference));
  Record& record = **reference;
  {
    // Returns once the constructor has stored Handle. Cancellation stays
    // deferred (the default): an asynchronous cancel could strike inside
    // malloc or while a lock is held and leave the process broken.
    std::lock_guard lock(record.Lock);
  }
  record.ExitCode.store(record.Entry(record.Argument));
  {
    std::lock_guard lock(record.Lock);
    record.Finished = true;
    record.EndedSignal.notify_all();
  }
  return nullptr;
}

Thread::~Thread() {
  std::lock_guard lock(Data->Lock);
  if (Data->Handle != 0) {
    // A thread that frees the object owning its own handle (its last act)
    // cannot be waited for by anyone: it is detached and ends on its own.
    if (!pthread_equal(Data->Handle, pthread_self())) {
      TALVERN_ASSERT(!Data->Handle && "Wait() not called for destroying thread.");
    }
    pthread_detach(Data->Handle);
    Data->Handle = 0;
  }
}

void Thread::Wait() {
  if (Data->Handle == pthread_self()) {
    TALVERN_ASSERT(Data->Handle != pthread_self());
    return;
  }
  if (Data->Handle == 0) {
    return;
  }
  pthread_join(Data->Handle, nullptr);
  Data->Handle = 0;
}

bool Thread::Wait(uint32_t milliseconds) {
  {
    std::unique_lock lock(Data->Lock);
    // A steady-clock deadline: a change of the wall clock neither ends nor
    // stretches the wait.
    if (!Data->EndedSignal.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [this] { return Data->Finished; })) {
      return false;
    }
  }
  Wait();
  return true;
}

void Thread::Terminate() {
  std::unique_lock lock(Data->Lock);
  if (Data->Finished || Data->Handle == 0) {
    return;
  }
  if (pthread_equal(Data->Handle, pthread_self())) {
    Data->Finished = true;
    Data->EndedSignal.notify_all();
    lock.unlock();
    pthread_exit(nullptr);  // unwinds to Run, which drops the thread's reference
  }
  const pthread_t handle = Data->Handle;
  pthread_cancel(handle);
  // The join happens without the lock: the thread takes it when its entry
  // returns, and an entry that returns instead of reaching a cancellation
  // point must be able to finish.
  lock.unlock();
  pthread_join(handle, nullptr);
  lock.lock();
  Data->Handle = 0;
  Data->Finished = true;
  Data->EndedSignal.notify_all();
}

uint64_t Thread::GetId() { return static_cast<uint64_t>(Data->Handle); }

void Thread::SetPriority(uint32_t level) {
  TALVERN_ASSERT(Data->Handle);
  std::lock_guard lock(Data->Lock);
  if (Data->Handle == 0 || Data->Finished) {
    return;
  }
  int policy;
  sched_param parameters;
  if (pthread_getschedparam(Data->Handle, &policy, &parameters) != 0) {
    TALVERN_ASSERT(false);
    return;
  }
  const std::optional<int> priority = Detail::SchedulingPriorityForLevel(
      level, sched_get_priority_min(policy), sched_get_priority_max(policy));
  if (!priority) {
    return;
  }
  parameters.sched_priority = *priority;
  // A priority is a hint: when the system refuses it (a real-time raise
  // without the privilege), the thread keeps the one it had.
  pthread_setschedparam(Data->Handle, policy, &parameters);
}

uint32_t Thread::GetPriority() {
  TALVERN_ASSERT(Data->Handle);
  std::lock_guard lock(Data->Lock);
  if (Data->Handle == 0 || Data->Finished) {
    return ThreadPriorityNormal;
  }
  int policy;
  sched_param parameters;
  if (pthread_getschedparam(Data->Handle, &policy, &parameters) != 0) {
    TALVERN_ASSERT(false);
    return ThreadPriorityNormal;
  }
  return Detail::LevelForSchedulingPriority(
      parameters.sched_priority, sched_get_priority_min(policy), sched_get_priority_max(policy));
}

uint32_t Thread::GetExitCode() { return Data->ExitCode.load(); }

void Testing::FailThreadStarts(uint32_t count) { FailingStarts.store(count); }

}  // namespace Common
