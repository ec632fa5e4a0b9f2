#include "common/rw_mutex.h"

#include <mutex>

#include "at_scope_end.h"
#include "common/assert.h"
#include "common/thread_id.h"

namespace Common {

RWMutex::~RWMutex() {
  std::lock_guard<Mutex> guard(Lock);
  TALVERN_ASSERT(WrOwnerId == 0 && RecursionCount == 0 && WaitCount == 0);
}

void RWMutex::WakeAll() {
  if (WaitCount > 0) {
    Waiters.Signal(static_cast<uint32_t>(WaitCount));
    WaitCount = 0;
    ++WakeCount;
  }
}

void RWMutex::AwaitRelease(uint64_t countedAt) {
  bool woken = false;
  // A waiter that leaves without its wake-up (Terminate stops it in the wait,
  // or the wait fails) takes its count back, unless a release has already
  // taken it and signalled for it; that signal then wakes some later waiter
  // once for nothing, which only checks its condition again.
  const Detail::AtScopeEnd uncount([&] {
    if (!woken) {
      std::lock_guard<Mutex> guard(Lock);
      if (WakeCount == countedAt) {
        --WaitCount;
      }
    }
  });
  // A release between the caller's unlock and this wait has already counted
  // it and signalled the semaphore, so the wake-up is not lost.
  Waiters.Wait();
  woken = true;
}

void RWMutex::LockRead() {
  const uint64_t id = Common::GetCurrentThreadId();
  TALVERN_ASSERT(id != 0);
  for (;;) {
    uint64_t countedAt;
    {
      std::lock_guard<Mutex> guard(Lock);
      if (WrOwnerId == 0 || WrOwnerId == id) {
        if (FreeNodes.empty()) {
          Readers.push_front(id);
        } else {
          FreeNodes.front() = id;
          Readers.splice_after(Readers.before_begin(), FreeNodes, FreeNodes.before_begin());
        }
        ++ReaderCount;
        return;
      }
      ++WaitCount;
      countedAt = WakeCount;
    }
    AwaitRelease(countedAt);
  }
}

void RWMutex::LockWrite() {
  const uint64_t id = Common::GetCurrentThreadId();
  TALVERN_ASSERT(id != 0);
  for (;;) {
    uint64_t countedAt;
    {
      std::lock_guard<Mutex> guard(Lock);
      if (WrOwnerId == id) {
        ++RecursionCount;
        return;
      }
      if (WrOwnerId == 0) {
        bool onlyOwnReaders = true;
        for (uint64_t reader : Readers) {
          if (reader != id) {
            onlyOwnReaders = false;
            break;
          }
        }
        if (onlyOwnReaders) {
          // No reader, or an upgrade: the caller's read locks stay recorded.
          WrOwnerId = id;
          RecursionCount = 1;
          return;
        }
        if (ReaderCount == 0) {
          // Nodes left without a read lock behind them belong to nobody.
          FreeNodes.splice_after(FreeNodes.before_begin(), Readers);
          WrOwnerId = id;
          RecursionCount = 1;
          return;
        }
      }
      ++WaitCount;
      countedAt = WakeCount;
    }
    AwaitRelease(countedAt);
  }
}

void RWMutex::UnlockRead() {
  const uint64_t id = Common::GetCurrentThreadId();
  TALVERN_ASSERT(id != 0);
  std::lock_guard<Mutex> guard(Lock);
  if (WrOwnerId != 0 && WrOwnerId != id) {
    // Another thread writes, so the caller holds no read lock.
    TALVERN_ASSERT(WrOwnerId == 0 || WrOwnerId == id);
    return;
  }
  auto previous = Readers.before_begin();
  for (auto node = Readers.begin(); node != Readers.end(); previous = node++) {
    if (*node == id) {
      FreeNodes.splice_after(FreeNodes.before_begin(), Readers, previous);
      WakeAll();
      --ReaderCount;
      return;
    }
  }
  // Releasing without a read lock would drop another thread's lock from the
  // count and let a writer in beside that reader.
  TALVERN_ASSERT(!"UnlockRead() by a thread that holds no read lock");
}

void RWMutex::UnlockWrite() {
  // The whole release runs under the lock, so that a call from a thread that
  // is not the writer reads the owner safely and changes nothing.
  std::lock_guard<Mutex> guard(Lock);
  if (WrOwnerId != Common::GetCurrentThreadId()) {
    TALVERN_ASSERT(WrOwnerId == 0 || WrOwnerId == Common::GetCurrentThreadId());
    TALVERN_ASSERT(WrOwnerId != 0 || !"UnlockWrite() without a write lock");
    return;
  }
  if (--RecursionCount > 0) {
    return;
  }
  WrOwnerId = 0;
  WakeAll();
}

}  // namespace Common
