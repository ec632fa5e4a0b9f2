#pragma once

// A read-write lock whose writer may re-enter, may take read locks, and may
// take the write lock while it holds only read locks of its own.
//
// LockRead is granted when no thread writes or the writer is the caller;
// readers do not yield to waiting writers. LockWrite is granted when no other
// thread holds a read or write lock. Every read lock is recorded for the
// thread that took it, and only that thread may release it; a write lock is
// released by its writer. Locks may be released in any order (a thread that
// upgraded may drop its write lock or its read locks first).
//
// Two threads that both hold read locks and both ask for the write lock wait
// for each other forever: each needs the other's read locks to go. A thread
// that may upgrade must be the only one that does so while it reads, or take
// the write lock from the start.
//
// Misuse asserts and changes nothing: releasing a lock the caller does not
// hold leaves every lock as it was, and destroying a lock that is held for
// writing or awaited is reported (the node lists are freed all the same).
// Waiting threads sleep on a semaphore; each release wakes them all and each
// checks its condition again. A waiting thread that Terminate (thread.h)
// stops leaves no wait counted behind. Nothing throws but std::bad_alloc (a reader's
// first record) and the semaphore's own failures.

#include <cstdint>
#include <forward_list>

#include "common/mutex.h"
#include "common/semaphore.h"

namespace Common {

class RWMutex {
 public:
  RWMutex() = default;
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void LockRead();
  void UnlockRead();
  void LockWrite();
  void UnlockWrite();

  // So that std::lock_guard, std::unique_lock and std::shared_lock can hold it.
  void lock() { LockWrite(); }
  void unlock() { UnlockWrite(); }
  void lock_shared() { LockRead(); }
  void unlock_shared() { UnlockRead(); }

 private:
  // Wakes every waiting thread. Requires Lock.
  void WakeAll();
  // Sleeps until a release after the caller counted itself in, whose
  // WakeCount it names; called without Lock.
  void AwaitRelease(uint64_t countedAt);

  // All fields are guarded by Lock.
  int64_t RecursionCount = 0;  // the writer's depth
  int64_t ReaderCount = 0;     // read locks held, by any thread
  int64_t WaitCount = 0;       // threads about to sleep on Waiters
  uint64_t WakeCount = 0;      // releases that woke waiters so far
  uint64_t WrOwnerId = 0;      // the writer's thread id, 0 when none
  // One node per read lock held, holding the id of the thread that took it.
  std::forward_list<uint64_t> Readers;
  // Released nodes kept for the next reader, so steady use allocates nothing.
  std::forward_list<uint64_t> FreeNodes;
  Semaphore Waiters{0};
  Mutex Lock;
};

}  // namespace Common
