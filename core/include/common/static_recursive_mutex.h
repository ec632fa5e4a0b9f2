#pragma once

// A recursive lock for objects with static storage duration.
//
// All-zero storage is a free lock, and every field is constant-initialised to
// zero, so no constructor runs at start-up: static objects of any library may
// lock it from their own constructors before this lock's definition has been
// reached, and after its exit-time destructor has run. The destructor only
// frees the semaphore; the lock stays usable, and a later contention creates a
// semaphore again, freed at the next Lock that finds nobody waiting.
//
// An uncontended Lock is one compare-and-swap; threads that find the lock
// taken sleep on a semaphore created on the first contention. Lock and Unlock
// counts must match per thread; an Unlock from a thread that does not hold the
// lock asserts and changes nothing. Nothing throws but std::bad_alloc, from a
// Lock that has to wait and cannot allocate the semaphore; it then leaves the
// lock as it was. Unlock never allocates. Waiting for the lock is no
// cancellation point: a Terminate that comes meanwhile takes effect at the
// thread's next one after the lock was taken.

#include <semaphore.h>

#include <cstdint>

namespace Common {

class StaticRecursiveMutex {
 public:
  constexpr StaticRecursiveMutex() = default;
  ~StaticRecursiveMutex();
  StaticRecursiveMutex(const StaticRecursiveMutex&) = delete;
  StaticRecursiveMutex& operator=(const StaticRecursiveMutex&) = delete;

  void Lock();
  void Unlock();

  // So that std::lock_guard and std::unique_lock can hold it.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  // The semaphore that waiting threads sleep on, created when first needed.
  sem_t* AcquireSemaphore();
  // The contended part of Lock: counts the caller in and returns once the
  // lock is its own; the caller then takes ownership.
  void WaitForOwnership();
  // Called by the owner once the destroyed flag is set: frees the semaphore
  // unless another thread is counted (waiting or about to wait) or is taking
  // the semaphore to wait on it.
  void FreeSemaphore();
  void TakeOwnership(uint64_t self);

  // Plain fields so that zero storage is valid; the shared ones are reached
  // only through std::atomic_ref.
  int64_t LockCount = 0;   // atomic: Lock calls outstanding plus waiting threads
  int64_t Acquiring = 0;   // atomic: threads taking the semaphore, not yet counted in
  uint64_t Recursion = 0;  // the owner's depth; touched by the owner only
  uint64_t Owner = 0;      // atomic: the owner's thread id, 0 when free
  // Atomic. Null when none, all ones while the owner is freeing it. Owning:
  // it is created by new and freed by FreeSemaphore, since a smart pointer
  // could not be swapped with compare-and-swap inside zero storage.
  sem_t* Semaphore = nullptr;
  uint8_t Destroyed = 0;  // set by the destructor; touched by the owner only
};

}  // namespace Common
