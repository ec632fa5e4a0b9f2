#include "common/event.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include "at_scope_end.h"
#include "common/assert.h"

namespace Common {

// Lock order: an event's lock before a waiter's lock, never the reverse. A
// waiter's lock is held only around its own fields and its condition wait.
struct Event::Waiter {
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Timed waits measure against the monotonic clock.
  pthread_cond_t Condition;
  pthread_mutex_t Lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  // Null while waiting; then the event that woke the waiter, or TimedOut().
  // Written once, under Lock. Guarded by Lock.
  Event* WokenBy = nullptr;
};

namespace {

using Detail::AtScopeEnd;
using Waiter = Event::Waiter;

// The value of WokenBy after a time-out: no event has this address, so no
// later Set can claim the waiter.
Event* TimedOut() { return reinterpret_cast<Event*>(~uintptr_t{0}); }

class WaiterLock {
 public:
  explicit WaiterLock(Waiter& waiter) : Held(waiter) { pthread_mutex_lock(&Held.Lock); }
  ~WaiterLock() { pthread_mutex_unlock(&Held.Lock); }
  WaiterLock(const WaiterLock&) = delete;
  WaiterLock& operator=(const WaiterLock&) = delete;

 private:
  Waiter& Held;
};

timespec DeadlineAfter(uint32_t millisec) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(millisec / 1000);
  deadline.tv_nsec += static_cast<long>(millisec % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  return deadline;
}

// Sleeps until a Set claims the waiter or the time runs out (Infinite: never)
// and answers the final WokenBy, which no one changes afterwards. A failing
// condition wait is reported and ends the wait as a time-out, rather than
// spinning on the failure.
Event* WaitOnWaiter(Waiter& waiter, uint32_t millisec) {
  WaiterLock guard(waiter);
  std::optional<timespec> deadline;
  if (millisec != Event::Infinite) {
    deadline = DeadlineAfter(millisec);
  }
  while (!waiter.WokenBy) {
    const int res = deadline ? pthread_cond_timedwait(&waiter.Condition, &waiter.Lock, &*deadline)
                             : pthread_cond_wait(&waiter.Condition, &waiter.Lock);
    if (res == ETIMEDOUT) {
      // A Set may have claimed the waiter just as the time ran out; the
      // loop condition sees it, and only an unclaimed waiter times out.
      if (!waiter.WokenBy) {
        waiter.WokenBy = TimedOut();
      }
      break;
    }
    TALVERN_ASSERT(res == 0 || !"pthread_cond_wait() failed");
    if (res != 0 && !waiter.WokenBy) {
      waiter.WokenBy = TimedOut();
    }
  }
  return waiter.WokenBy;
}

// Marks a waiter that is not going to sleep as timed out, unless a Set has
// already claimed it (the signal it consumed must not be lost), and answers
// the final WokenBy.
Event* StopWaiting(Waiter& waiter) {
  WaiterLock guard(waiter);
  if (!waiter.WokenBy) {
    waiter.WokenBy = TimedOut();
  }
  return waiter.WokenBy;
}

class WaitForAnyEventHelperImpl final : public WaitForAnyEventHelper {
 public:
  explicit WaitForAnyEventHelperImpl(Event& event) : Target(event) {}
  Event& GetEvent() override { return Target; }

 private:
  Event& Target;  // borrowed
};

}  // namespace

Event::Waiter::Waiter() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  // Cannot fail on this platform: the condition needs no resources.
  pthread_cond_init(&Condition, &attributes);
  pthread_condattr_destroy(&attributes);
}

Event::Waiter::~Waiter() {
  pthread_cond_destroy(&Condition);
  pthread_mutex_destroy(&Lock);
}

Event::Event(bool manualReset, bool initiallySignalled)
    : ManualReset(manualReset ? 1 : 0), Signalled(initiallySignalled ? 1 : 0) {}

Event::~Event() {
  std::lock_guard<Mutex> guard(Lock);
  if (Waiters) {
    // The local's name keeps the report's expression text stable.
    const Event& EVENT_DATA = *this;
    TALVERN_ASSERT(EVENT_DATA.Waiters->empty() || !"Destroying Event which is being Wait()'ed for");
  }
}

void Event::AddWaiter(Waiter& waiter) {
  if (!Waiters) {
    Waiters = std::make_unique<std::vector<Waiter*>>();
  }
  Waiters->push_back(&waiter);
}

void Event::RemoveWaiter(Waiter& waiter) {
  if (!Waiters) {
    return;
  }
  for (auto it = Waiters->begin(); it != Waiters->end(); ++it) {
    if (*it == &waiter) {
      Waiters->erase(it);  // keeps the order of the others and the storage
      return;
    }
  }
}

void Event::Set() {
  std::lock_guard<Mutex> guard(Lock);
  Signal();
}

void Event::Signal() {
  if (Signalled) {
    return;
  }
  Signalled = 1;
  if (!Waiters) {
    return;
  }
  for (Waiter* waiter : *Waiters) {
    TALVERN_ASSERT(waiter);
    if (!waiter) {
      continue;
    }
    WaiterLock waiterGuard(*waiter);
    if (waiter->WokenBy) {
      continue;  // timed out, or woken by another event it waits on
    }
    waiter->WokenBy = this;
    pthread_cond_signal(&waiter->Condition);
    if (!ManualReset) {
      Signalled = 0;
      return;
    }
  }
}

void Event::PassOnSignal() {
  if (!ManualReset) {
    // A manual-reset Set woke every waiter and left the event signalled;
    // nothing was handed to this waiter alone.
    Signal();
  }
}

void Event::Reset() {
  std::lock_guard<Mutex> guard(Lock);
  Signalled = 0;
}

bool Event::Wait(uint32_t millisec) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard<Mutex> guard(Lock);
    if (Signalled) {
      if (!ManualReset) {
        Signalled = 0;
      }
      return true;
    }
    if (millisec == 0) {
      return false;
    }
    waiter.emplace();
    AddWaiter(*waiter);
  }
  bool result = false;
  {
    bool waited = false;
    // Leaves the list also when Terminate cancels the thread in its wait, so
    // that no Set reaches the record after it has gone; a signal that a Set
    // handed to the record before goes on.
    const AtScopeEnd leave([&] {
      std::lock_guard<Mutex> guard(Lock);
      RemoveWaiter(*waiter);
      if (!waited && StopWaiting(*waiter) == this) {
        PassOnSignal();
      }
    });
    result = WaitOnWaiter(*waiter, millisec) == this;
    waited = true;
  }
  TALVERN_ASSERT(millisec != ~0U || result);
  return result;
}

bool Event::Wait() { return Wait(Infinite); }

std::unique_ptr<WaitForAnyEventHelper> CreateWaitForAnyEventHelper(Event& event) {
  return std::make_unique<WaitForAnyEventHelperImpl>(event);
}

int WaitForAnyEvent(std::unique_ptr<WaitForAnyEventHelper>* waitables, size_t count,
                    uint32_t millisec) {
  if (count == 0) {
    return -1;
  }
  Waiter waiter;
  size_t registered = 0;
  bool foundSignalled = false;
  bool unregistered = false;

  // Removes the waiter from every event it was added to and answers the
  // index of the event that woke it; the waiter must not outlive a list.
  auto unregister = [&](const Event* wokenBy) {
    int index = -1;
    for (size_t i = 0; i < registered; ++i) {
      Event& event = waitables[i]->GetEvent();
      std::lock_guard<Mutex> guard(event.Lock);
      event.RemoveWaiter(waiter);
      if (index < 0 && &event == wokenBy) {
        index = static_cast<int>(i);
      }
    }
    for (size_t i = 0; i < count; ++i) {
      waitables[i].reset();
    }
    unregistered = true;
    return index;
  };
  // The other ways out: a failure to register, or Terminate cancelling the
  // thread in its wait. A signal that a Set handed to the waiter meanwhile
  // goes on.
  const AtScopeEnd leave([&] {
    if (!unregistered) {
      Event* claimed = StopWaiting(waiter);
      unregister(claimed);
      if (claimed != TimedOut()) {
        std::lock_guard<Mutex> guard(claimed->Lock);
        claimed->PassOnSignal();
      }
    }
  });

  while (registered < count && !foundSignalled) {
    Event& event = waitables[registered]->GetEvent();
    std::lock_guard<Mutex> guard(event.Lock);
    event.AddWaiter(waiter);
    ++registered;
    if (event.Signalled) {
      // An event whose Set came in while registering has already claimed
      // the waiter and wins; this one then keeps its signal.
      WaiterLock waiterGuard(waiter);
      if (!waiter.WokenBy) {
        waiter.WokenBy = &event;
        if (!event.ManualReset) {
          event.Signalled = 0;
        }
      }
      foundSignalled = true;
    }
  }

  Event* wokenBy = nullptr;
  if (foundSignalled || millisec == 0) {
    wokenBy = StopWaiting(waiter);
  } else {
    wokenBy = WaitOnWaiter(waiter, millisec);
  }
  return unregister(wokenBy);
}

int WaitForAnyEvent(std::unique_ptr<WaitForAnyEventHelper>* waitables, size_t count) {
  return WaitForAnyEvent(waitables, count, Event::Infinite);
}

}  // namespace Common
