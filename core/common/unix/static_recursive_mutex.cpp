#include "common/static_recursive_mutex.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "common/assert.h"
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
  // Sequentially consistent on both sides: a thread that counts itself in
  // (LockCount) and then reads the field either sees the marker and waits for
  // it to go, or is seen here in the count, and the semaphore is kept.
  std::atomic_ref<sem_t*> field = Atomic(Semaphore);
  sem_t* old = field.exchange(Freeing());
  if (Atomic(LockCount).load() > static_cast<int64_t>(Recursion)) {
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

void StaticRecursiveMutex::Lock() {
  const uint64_t self = Common::GetCurrentThreadId();
  const int64_t previous = Atomic(LockCount).fetch_add(1);
  if (previous == 0) {
    TakeOwnership(self);
  } else if (Atomic(Owner).load(std::memory_order_relaxed) == self) {
    // Only this thread ever stores its own id, so the check needs no order.
    ++Recursion;
  } else {
    sem_t* semaphore = AcquireSemaphore();
    int waited = 0;
    while ((waited = sem_wait(semaphore)) != 0 && errno == EINTR) {
    }
    // Fails only for a semaphore that is not one; there is nothing safer to
    // do than to go on as the owner.
    TALVERN_ASSERT(waited == 0);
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
    // semaphore. Nobody can own the lock before this post, so nobody frees
    // the semaphore under us.
    sem_post(AcquireSemaphore());
  }
}

}  // namespace Common
