// The library's C functions over logical threads and their error reports.
#include "thread_pool.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "error_bytes.h"
#include "logical_thread.h"
#include "worker_cache.h"

struct ThreadPoolThread {
  std::shared_ptr<ThreadPoolDetail::LogicalThread> Thread;
};

namespace {

using ThreadPoolDetail::ErrorSite;
using ThreadPoolDetail::LogicalThread;
using ThreadPoolDetail::SerializeOwnError;

// ---- Test controls ----

std::atomic<uint32_t> FailingCreations{0};

bool TakeFailingCreation() {
  uint32_t count = FailingCreations.load();
  while (count != 0 && !FailingCreations.compare_exchange_weak(count, count - 1)) {
  }
  return count != 0;
}

std::mutex InjectedLock;
std::optional<std::vector<uint8_t>> InjectedFailure;  // guarded by InjectedLock
std::atomic<bool> HasInjectedFailure{false};          // cheap test for the common case

std::optional<std::vector<uint8_t>> TakeInjectedFailure() {
  if (!HasInjectedFailure.load()) {
    return std::nullopt;
  }
  std::lock_guard lock(InjectedLock);
  HasInjectedFailure.store(false);
  return std::exchange(InjectedFailure, std::nullopt);
}

// ---- Error reports ----

// The last failure of the calling thread, kept until its next call that
// reports errors.
struct LastFailure {
  const ThreadPoolThread* Handle = nullptr;
  std::vector<uint8_t> Bytes;  // empty when the last call succeeded
};
thread_local LastFailure CallerFailure;

void Succeed(uint32_t* errorSize) {
  CallerFailure.Bytes.clear();
  CallerFailure.Handle = nullptr;
  if (errorSize) {
    *errorSize = 0;
  }
}

void Fail(const ThreadPoolThread* thread, std::vector<uint8_t> bytes, uint32_t* errorSize) {
  CallerFailure.Handle = thread;
  CallerFailure.Bytes = std::move(bytes);
  if (errorSize) {
    *errorSize = static_cast<uint32_t>(CallerFailure.Bytes.size());
  }
}

// Fails the call, and answers true, when a test asked for it or the handle
// is null; otherwise the call goes ahead.
bool FailsBeforeItStarts(const ThreadPoolThread* thread, uint32_t* errorSize,
                         const ErrorSite& site) {
  if (std::optional<std::vector<uint8_t>> injected = TakeInjectedFailure()) {
    Fail(thread, std::move(*injected), errorSize);
    return true;
  }
  if (!thread) {
    Fail(thread,
         SerializeOwnError(ThreadPoolErrorInvalidHandle, "The thread handle is not valid.", site),
         errorSize);
    return true;
  }
  return false;
}

ThreadPoolThread* CreateLogicalThread(ThreadPoolEntry entry, void* argument, uint32_t level) {
  if (!entry || level > ThreadPoolHighestLevel || TakeFailingCreation()) {
    return nullptr;
  }
  try {
    auto handle = std::make_unique<ThreadPoolThread>();
    handle->Thread = std::make_shared<LogicalThread>(entry, argument, level);
    if (!ThreadPoolDetail::StartLogicalThread(handle->Thread)) {
      return nullptr;
    }
    return handle.release();  // the caller owns it until ThreadPoolCloseThread
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

uint64_t CallingThreadId() { return static_cast<uint64_t>(pthread_self()); }

}  // namespace

extern "C" {

ThreadPoolThread* ThreadPoolCreateThread(ThreadPoolEntry entry, void* argument, uint32_t level) {
  return CreateLogicalThread(entry, argument, level);
}

ThreadPoolThread* ThreadPoolCreateImpersonatedThread(ThreadPoolEntry entry, void* argument,
                                                     uint32_t level) {
  // Every thread of the process already runs under the creating thread's
  // identity, the process's own (see the header).
  return CreateLogicalThread(entry, argument, level);
}

void ThreadPoolCloseThread(ThreadPoolThread* thread) {
  if (CallerFailure.Handle == thread) {
    Succeed(nullptr);  // a later handle at the same address starts clean
  }
  std::unique_ptr<ThreadPoolThread> owned(thread);
}

int ThreadPoolWaitForThreadExit(ThreadPoolThread* thread, uint32_t milliseconds,
                                uint32_t* errorSize) {
  if (FailsBeforeItStarts(thread, errorSize, THREAD_POOL_ERROR_SITE)) {
    return 0;
  }
  Succeed(errorSize);
  return thread->Thread->WaitFor(milliseconds) ? 1 : 0;
}

void ThreadPoolInfiniteWaitForThreadExit(ThreadPoolThread* thread, uint32_t* errorSize) {
  if (FailsBeforeItStarts(thread, errorSize, THREAD_POOL_ERROR_SITE)) {
    return;
  }
  LogicalThread& logical = *thread->Thread;
  // A running thread is the only one on its system thread, so the ids match
  // exactly when it waits for itself, which would never end.
  if (logical.GetSystemThreadId() == CallingThreadId() && !logical.HasEnded()) {
    Fail(thread,
         SerializeOwnError(ThreadPoolErrorWaitForItself, "A thread cannot wait for its own end.",
                           THREAD_POOL_ERROR_SITE),
         errorSize);
    return;
  }
  Succeed(errorSize);
  logical.Wait();
}

uint64_t ThreadPoolGetThreadId(ThreadPoolThread* thread, uint32_t* errorSize) {
  if (FailsBeforeItStarts(thread, errorSize, THREAD_POOL_ERROR_SITE)) {
    return 0;
  }
  Succeed(errorSize);
  return thread->Thread->GetSystemThreadId();
}

uint32_t ThreadPoolGetPriority(ThreadPoolThread* thread, uint32_t* errorSize) {
  if (FailsBeforeItStarts(thread, errorSize, THREAD_POOL_ERROR_SITE)) {
    return 0;
  }
  Succeed(errorSize);
  return thread->Thread->GetLevel();
}

uint32_t ThreadPoolGetExitCode(ThreadPoolThread* thread, uint32_t* errorSize) {
  if (FailsBeforeItStarts(thread, errorSize, THREAD_POOL_ERROR_SITE)) {
    return 0xFFFFFFFF;
  }
  Succeed(errorSize);
  return thread->Thread->GetExitCode();
}

int ThreadPoolReadError(ThreadPoolThread* thread, uint8_t* buffer, uint32_t size) {
  const std::vector<uint8_t>& bytes = CallerFailure.Bytes;
  if (bytes.empty() || CallerFailure.Handle != thread || !buffer || size < bytes.size()) {
    return 0;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  return 1;
}

void ThreadPoolTestingFailCreations(uint32_t count) { FailingCreations.store(count); }

void ThreadPoolTestingFailNextCall(const uint8_t* error, uint32_t size) {
  std::lock_guard lock(InjectedLock);
  if (size == 0) {
    InjectedFailure.reset();
  } else {
    InjectedFailure.emplace(error, error + size);
  }
  HasInjectedFailure.store(size != 0);
}

}  // extern "C"
