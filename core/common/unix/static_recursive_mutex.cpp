#include "common/static_recursive_mutex.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "alloc_failure.h"
#include "at_scope_end.h"
#include "common/assert.h"
#include "common/cancellation_disabled.h"
#include "common/thread_id.h"

namespace Common {

namespace {

static_assert(std::atomic_ref<int64_t>::is_always_lock_free &&
                  std::atomic_ref<uint64_t>::is_always_lock_free &&
                  std::atomic_ref<sem_t*>::is_always_lock_free,
              "the lock's fields must be usable atomically without a lock of their own");
static_assert(std::atomic_ref<int64_t>::required_alignment == alignof(int64_t) &&
                  std::atomic_ref<uint64_t>::required_alignment == alignof(uint64_t) &&
                  std::atomic_ref<sem_t*>::required_alignment == alignof(sem_t*),
              "plain fields must be aligned enough for atomic access");

template <class T>
std::atomic_ref<T> Atomic(T& field) {
  return std::atomic_ref<T>(field);
}

// The semaphore field's value while the owner frees the semaphore.
sem_t* Freeing() { return reinterpret_cast<sem_t*>(~uintptr_t{0}); }

struct SemaphoreDeleter {
  void operator()(sem_t* semaphore) const {
    sem_destroy(semaphore);
    delete semaphore;
  }
};
using OwnedSemaphore = std::unique_ptr<sem_t, SemaphoreDeleter>;

OwnedSemaphore NewSemaphore() {
  if (Detail::InjectedAllocationFailure()) {
    throw std::bad_alloc();
  }
  OwnedSemaphore semaphore(new sem_t);
  // A process-private semaphore with count 0 needs no resources and cannot
  // fail to initialise on this platform.
  const int initialised = sem_init(semaphore.get(), 0, 0);
  TALVERN_ASSERT(initialised == 0);
  return semaphore;
}

}  // namespace

StaticRecursiveMutex::~StaticRecursiveMutex() {
  Lock();
  Destroyed = 1;
  FreeSemaphore();
  Unlock();
}

sem_t* StaticRecursiveMutex::AcquireSemaphore() {
  std::atomic_ref<sem_t*> field = Atomic(Semaphore);
  OwnedSemaphore created;
  for (;;) {
    sem_t* current = field.load();
    if (current == Freeing()) {
      // The owner holds the field for a few instructions only.
      sched_yield();
      continue;
    }
    if (current) {
      return current;  // a semaphore of our own that lost the race goes with created
    }
    if (!created) {
      created = NewSemaphore();
    }
    if (field.compare_exchange_strong(current, created.get())) {
      return created.release();
    }
  }
}

void StaticRecursiveMutex::FreeSemaphore() {
  // Sequentially consistent on both sides, and read in this order: a thread
  // that announces itself (Acquiring), then reads the field, then counts
  // itself in (LockCount) and only then withdraws its announcement either
  // sees the marker and waits for it to go, or is seen here in one of the
  // two counts, and the semaphore is kept.
  std::atomic_ref<sem_t*> field = Atomic(Semaphore);
  sem_t* old = field.exchange(Freeing());
  if (Atomic(Acquiring).load() > 0 || Atomic(LockCount).load() > static_cast<int64_t>(Recursion)) {
    field.store(old);
    return;
  }
  field.store(nullptr);
  if (old) {
    SemaphoreDeleter()(old);
  }
}

void StaticRecursiveMutex::TakeOwnership(uint64_t self) {
  Recursion = 1;
  Atomic(Owner).store(self, std::memory_order_relaxed);
}

void StaticRecursiveMutex::WaitForOwnership() {
  sem_t* semaphore = nullptr;
  int64_t previous = 0;
  {
    // The semaphore is taken (and created when there is none, which may
    // fail) before the caller counts itself in: a failure leaves nothing
    // counted, and a counted thread always finds it in place, so Unlock
    // never has to create one.
    Atomic(Acquiring).fetch_add(1);
    const Detail::AtScopeEnd announced([this] { Atomic(Acquiring).fetch_sub(1); });
    semaphore = AcquireSemaphore();
    previous = Atomic(LockCount).fetch_add(1);
  }
  if (previous == 0) {
    return;  // the owner left meanwhile
  }
  int waited = 0;
  {
    // No cancellation point, as a mutex's wait is not: a thread stopped here
    // would stay counted in for good, and the release that counted on it
    // would wake nobody.
    const Detail::CancellationDisabled uncancellable;
    while ((waited = sem_wait(semaphore)) != 0 && errno == EINTR) {
    }
  }
  // Fails only for a semaphore that is not one; there is nothing safer to do
  // than to go on as the owner.
  TALVERN_ASSERT(waited == 0);
}

void StaticRecursiveMutex::Lock() {
  const uint64_t self = Common::GetCurrentThreadId();
  if (Atomic(Owner).load(std::memory_order_relaxed) == self) {
    // Only this thread ever stores its own id, so the check needs no order.
    Atomic(LockCount).fetch_add(1);
    ++Recursion;
  } else {
    int64_t free = 0;
    if (!Atomic(LockCount).compare_exchange_strong(free, 1)) {
      WaitForOwnership();
    }
    TakeOwnership(self);
  }
  if (Destroyed) {
    FreeSemaphore();
  }
}

void StaticRecursiveMutex::Unlock() {
  if (Atomic(Owner).load(std::memory_order_relaxed) != Common::GetCurrentThreadId()) {
    TALVERN_ASSERT(!"StaticRecursiveMutex unlocked by a thread that does not hold it");
    return;
  }
  if (--Recursion > 0) {
    Atomic(LockCount).fetch_sub(1);
    return;
  }
  Atomic(Owner).store(0, std::memory_order_relaxed);
  if (Atomic(LockCount).fetch_sub(1) > 1) {
    // Another thread is counted in: it waits, or is about to, on the
    // semaphore, which it took before it counted itself in. Only an owner
    // frees the semaphore, never while a thread is counted in, and nobody
    // can own the lock before this post.
    sem_post(Atomic(Semaphore).load());
  }
}

}  // namespace Common
