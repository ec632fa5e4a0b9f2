#pragma once

// Events that wake one or all waiting threads, and a wait for the first of
// several events.
//
// An event is manual-reset (Set wakes every current waiter and the event stays
// signalled until Reset) or auto-reset (Set hands the signal to exactly one
// waiter, the one that began waiting first; with nobody waiting it stays
// signalled until one Wait consumes it). Every operation may be called from
// any thread. Time-outs are measured on the monotonic clock, so a change of
// the system time neither stretches nor cuts a wait. A thread that Terminate
// (thread.h) stops inside a wait leaves nothing registered with the events,
// so later Sets go to the other waiters, and an auto-reset signal that a Set
// had already handed to it goes on to the next waiter (or stays on the event,
// with nobody waiting). Nothing here throws except
// std::bad_alloc, when a blocking wait cannot allocate or grow the event's
// waiter list.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/mutex.h"

namespace Common {

class WaitForAnyEventHelper;

class Event {
 public:
  // Wait time that never runs out.
  static constexpr uint32_t Infinite = 0xFFFFFFFF;

  Event(bool manualReset, bool initiallySignalled);
  // Destroying an event while a thread waits on it is a misuse: it asserts
  // (the waiting thread will still touch the event when it leaves its wait).
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals the event and hands the signal to the registered waiters, oldest
  // first; a waiter that has already timed out or been woken by another event
  // is passed over. Setting a signalled event does nothing.
  void Set();
  void Reset();

  // True when the event was signalled for this caller within millisec
  // milliseconds (an auto-reset event is then consumed). 0 only tests the
  // event and never registers the caller; Infinite waits without limit.
  bool Wait(uint32_t millisec);
  // Waits without limit; returns true.
  bool Wait();

  // A waiting thread's record, kept on that thread's stack and registered
  // with every event the thread waits on.
  struct Waiter;

 private:
  friend int WaitForAnyEvent(std::unique_ptr<WaitForAnyEventHelper>* waitables, size_t count,
                             uint32_t millisec);

  // All four require the event's lock.
  void AddWaiter(Waiter& waiter);
  void RemoveWaiter(Waiter& waiter);
  // What Set does.
  void Signal();
  // A waiter that an auto-reset Set handed the signal to was stopped before
  // it took it: the signal goes to the next waiter, or the event keeps it.
  void PassOnSignal();

  Mutex Lock;
  // Registered waiters, oldest first; created on the first wait that has to
  // block and never shrunk. Guarded by Lock.
  std::unique_ptr<std::vector<Waiter*>> Waiters;
  uint8_t ManualReset;
  uint8_t Signalled;  // guarded by Lock
};

// A wait object for WaitForAnyEvent: names the event to wait on.
class WaitForAnyEventHelper {
 public:
  virtual ~WaitForAnyEventHelper() = default;
  virtual Event& GetEvent() = 0;
};

// A wait object for event, which it borrows: the event must outlive it.
std::unique_ptr<WaitForAnyEventHelper> CreateWaitForAnyEventHelper(Event& event);

// Waits until one of the count events of waitables is signalled for the
// caller and returns its index; -1 when count is 0, when millisec runs out,
// or, with millisec 0, when none is signalled now. When several are
// signalled, the one found first while registering wins (or one whose Set
// came in meanwhile); the others keep their signal. An auto-reset event that
// wins is consumed. Destroys every wait object of the array (each pointer is
// reset) before it returns.
int WaitForAnyEvent(std::unique_ptr<WaitForAnyEventHelper>* waitables, size_t count,
                    uint32_t millisec);
// The same without time limit.
int WaitForAnyEvent(std::unique_ptr<WaitForAnyEventHelper>* waitables, size_t count);

}  // namespace Common
