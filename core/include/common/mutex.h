#pragma once

// A recursive mutex. Construction cannot fail: the POSIX mutex takes its value
// from the static initialiser of a recursive mutex. Lock and unlock counts
// must match per thread; an unlock by a thread that does not own the mutex
// asserts and leaves the owner's lock in place.

#include <pthread.h>

namespace Common {

class Mutex {
 public:
  Mutex() = default;
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock();
  bool TryLock();
  void Unlock();

  // So that std::lock_guard and std::unique_lock can hold it.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  pthread_mutex_t Handle = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace Common
