// The dead-session aborter: keep-alive probes of registered sessions on one
// worker thread.
#include "network/dead_session_aborter.h"

#include <time.h>

#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/cancellation_disabled.h"
#include "common/catalog.h"
#include "common/error.h"
#include "common/event.h"
#include "common/mutex.h"
#include "common/thread.h"
#include "common/thread_id.h"
#include "common/trace.h"
#include "network/dead_session_aborter_testing.h"
#include "network/session.h"

namespace Network {
namespace {

// Deadlines are kept on the monotonic clock: on the wall clock, setting the
// system time forward would make every session due at once, and setting it
// back would stop the probes for as long.
int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::atomic<Testing::AborterClock> Clock{&MonotonicMilliseconds};
std::atomic<Testing::AborterWaitObserver> WaitObserver{nullptr};

int64_t Now() { return Clock.load(std::memory_order_acquire)(); }

// The wait for a deadline distance milliseconds away, as Event::Wait takes
// it. A distance that reaches Infinite, which means "no deadline", waits one
// millisecond less (the worker then looks again); one already passed is 0.
uint32_t WaitFor(int64_t distance) {
  constexpr int64_t Longest = Common::Event::Infinite - 1;
  return static_cast<uint32_t>(std::clamp<int64_t>(distance, 0, Longest));
}

struct Entry {
  uint32_t Period;   // milliseconds, never 0
  int64_t Deadline;  // of the next probe, on Now's clock
  std::weak_ptr<Session> Target;
};

using DueList = std::vector<std::weak_ptr<Session>>;

// The state that an aborter and its worker share. The worker holds a
// reference of its own: a session that the worker closes may drop the last
// reference to the aborter, whose destructor then runs on the worker itself
// and cannot wait for it; the worker still finds the schedule, stopped, when
// it comes back to it.
//
// Lock order: Lock before the wake event's own lock. Sessions are called
// without Lock: a session closed by the worker unregisters inside Close,
// possibly from its receive thread while Close waits for that thread.
class Schedule {
 public:
  void Register(uint64_t key, std::weak_ptr<Session> session, uint32_t period);
  void Unregister(uint64_t key);
  // Drops every entry and ends the worker after the probe in progress, if
  // any; later registrations are ignored.
  void Stop();
  bool IsWorker() const {
    return WorkerThread.load(std::memory_order_acquire) == Common::GetCurrentThreadId();
  }
  void WakeWorker() { Wake.Set(); }

  // The worker's loop, until Stop.
  void Serve();

 private:
  // Under Lock: puts the sessions that are due on due, moves their deadlines
  // past now, and answers the wait until the earliest deadline. False when
  // the aborter stops.
  bool TakeDue(DueList& due, uint32_t& wait);
  // False when the aborter stopped meanwhile: from then on nothing is sent.
  bool Probe(const DueList& due);
  bool IsStopping() {
    std::lock_guard guard(Lock);
    return Stopping;
  }

  // Set when the schedule changes or the aborter stops; reset by the worker
  // before it reads the schedule, so no change is missed.
  Common::Event Wake{true, false};
  Common::Mutex Lock;
  std::map<uint64_t, Entry> Entries;  // guarded by Lock
  bool Stopping = false;              // guarded by Lock
  std::atomic<uint64_t> WorkerThread{0};
};

void Schedule::Register(uint64_t key, std::weak_ptr<Session> session, uint32_t period) {
  std::lock_guard guard(Lock);
  if (Stopping || period == 0 || key == 0) {
    return;
  }
  Entries.insert_or_assign(key, Entry{period, Now() + period, std::move(session)});
  Wake.Set();
}

void Schedule::Unregister(uint64_t key) {
  std::lock_guard guard(Lock);
  if (Stopping || key == 0) {
    return;
  }
  Entries.erase(key);
  if (Entries.empty()) {
    Wake.Reset();
  }
}

void Schedule::Stop() {
  {
    std::lock_guard guard(Lock);
    Entries.clear();
    Stopping = true;
  }
  Wake.Set();
}

void Schedule::Serve() {
  WorkerThread.store(Common::GetCurrentThreadId(), std::memory_order_release);
  DueList due;
  uint32_t wait = Common::Event::Infinite;
  for (;;) {
    if (const Testing::AborterWaitObserver observer =
            WaitObserver.load(std::memory_order_acquire)) {
      observer(wait);
    }
    Wake.Wait(wait);
    if (!TakeDue(due, wait)) {
      break;
    }
    const bool goOn = Probe(due);
    due.clear();
    if (!goOn) {
      break;
    }
  }
  std::lock_guard guard(Lock);
  if (!Entries.empty()) {
    AssertFailed("Data.empty()", __FILE__, __LINE__);
  }
}

bool Schedule::TakeDue(DueList& due, uint32_t& wait) {
  std::lock_guard guard(Lock);
  Wake.Reset();
  if (Stopping) {
    return false;
  }
  const int64_t now = Now();
  wait = Common::Event::Infinite;
  for (auto& item : Entries) {
    Entry& entry = item.second;
    if (now >= entry.Deadline) {
      due.push_back(entry.Target);
      // One probe however late the worker woke, and the deadline moves past
      // now in one step: a loop over the missed periods of a short period
      // would spin after a long stall.
      entry.Deadline += ((now - entry.Deadline) / entry.Period + 1) * entry.Period;
    }
    wait = std::min(wait, WaitFor(entry.Deadline - now));
  }
  return true;
}

bool Schedule::Probe(const DueList& due) {
  for (const std::weak_ptr<Session>& target : due) {
    if (IsStopping()) {
      return false;
    }
    // The session may go with this reference, and the aborter with it.
    const std::shared_ptr<Session> session = target.lock();
    // A session busy sending answers true without a probe: it is alive.
    if (session && !session->SendKeepAlive()) {
      session->Close();
      session->Interrupt();
    }
  }
  return true;
}

uint32_t RunWorker(void* argument) {
  // The reference that the aborter handed to the thread is the thread's now.
  const std::unique_ptr<std::shared_ptr<Schedule>> handedOver(
      static_cast<std::shared_ptr<Schedule>*>(argument));
  const std::shared_ptr<Schedule> schedule = std::move(*handedOver);
  try {
    schedule->Serve();
    return 0;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const Common::Error& error) {
    TraceError(Common::TraceWarning, error);
  } catch (const std::bad_alloc&) {
    TraceError(Common::TraceWarning,
               Common::Error(Common::ErrorNotEnoughMemory, GetMessage(Common::Msg::NotEnoughMemory),
                             TALVERN_LOCATION));
  } catch (...) {
  }
  // What a session or the schedule threw ends the probes; the aborter still
  // stops as usual.
  return 1;
}

class DeadSessionAborter final : public SessionChecker {
 public:
  // Throws the Common::Error of the thread creation; nothing is left then.
  DeadSessionAborter() : State(std::make_shared<Schedule>()) {
    auto workerReference = std::make_unique<std::shared_ptr<Schedule>>(State);
    Worker =
        CreateImpersonatedThread(&RunWorker, workerReference.get(), Common::ThreadPriorityNormal);
    static_cast<void>(workerReference.release());  // the worker owns it now
  }

  ~DeadSessionAborter() override {
    State->Stop();
    if (State->IsWorker()) {
      // The worker leaves when it is back in the schedule; releasing its
      // handle lets it go on until then.
      return;
    }
    // The wait is a cancellation point, which a destructor must not reach.
    Common::Detail::CancellationDisabled noStopWhileJoining;
    try {
      Worker->Wait();
    } catch (const Common::Error& error) {
      // The worker touches nothing but the schedule, which it holds.
      TraceError(Common::TraceWarning, error);
    } catch (const std::bad_alloc&) {
    }
  }

  void Register(uint64_t key, std::weak_ptr<Session> session, uint32_t period) override {
    State->Register(key, std::move(session), period);
  }

  void Unregister(uint64_t key) override { State->Unregister(key); }

  void WakeWorker() { State->WakeWorker(); }

 private:
  const std::shared_ptr<Schedule> State;
  std::unique_ptr<Common::ThreadAccessor> Worker;
};

}  // namespace

namespace Testing {

AborterClock SetDeadSessionAborterClock(AborterClock clock) {
  return Clock.exchange(clock ? clock : &MonotonicMilliseconds, std::memory_order_acq_rel);
}

void SetDeadSessionAborterWaitObserver(AborterWaitObserver observer) {
  WaitObserver.store(observer, std::memory_order_release);
}

void WakeDeadSessionAborter(SessionChecker& aborter) {
  auto* deadSessionAborter = dynamic_cast<DeadSessionAborter*>(&aborter);
  TALVERN_ASSERT(deadSessionAborter);
  if (deadSessionAborter) {
    deadSessionAborter->WakeWorker();
  }
}

}  // namespace Testing
}  // namespace Network

std::shared_ptr<Network::SessionChecker> CreateDeadSessionAborter() {
  return std::make_shared<Network::DeadSessionAborter>();
}
