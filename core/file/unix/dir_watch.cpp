// Directory change notification: the watch records, their polling ring and
// the one thread that polls them.
#include "unix/dir_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "common/assert.h"
#include "common/cancellation_disabled.h"
#include "common/thread.h"
#include "common/trace.h"
#include "file/error_codes.h"
#include "unix/dir_watch_testing.h"

namespace {

struct ReleaseCallback {
  void operator()(dir_change_callback* callback) const { callback->Release(); }
};
// One reference to a callback.
using CallbackRef = std::unique_ptr<dir_change_callback, ReleaseCallback>;

CallbackRef ReferenceCallback(dir_change_callback* callback) {
  callback->AddRef();
  return CallbackRef(callback);
}

// A modification time as stat gives it, or one of the two marks below.
struct Snapshot {
  int64_t Seconds;
  int64_t Nanoseconds;
  bool operator==(const Snapshot&) const = default;
};
constexpr Snapshot NotObserved{0, -1};
constexpr Snapshot StatFailed{0, -2};

int SystemStat(const char* path, struct stat* result) { return ::stat(path, result); }

std::atomic<FileTesting::DirWatchStat> StatFunction{&SystemStat};
std::atomic<uint32_t> WaitFloorMs{100};
std::atomic<uint32_t> WaitPeriodMs{1000};

}  // namespace

// The watch record. Path and Target are set at creation and never change, so
// whoever holds a reference reads them without the lock; every other field
// is guarded by the notification mutex. Freed, with its callback reference,
// when the last reference goes.
class DirWatch {
 public:
  DirWatch(std::string path, DirWatchTarget target)
      : Path(std::move(path)), Target(std::move(target)) {}

  const std::string Path;
  const DirWatchTarget Target;
  CallbackRef Callback;
  Snapshot Seen = NotObserved;
  bool Listed = false;
  // The arming directory's, and one for each temporary directory and poll
  // in progress.
  uint32_t References = 1;
  DirWatch* Previous = nullptr;
  DirWatch* Next = nullptr;
};

// The record behind a handle, for the functions of this file only.
class DirWatchAccess {
 public:
  static DirWatch* Get(const DirWatchRef& watch) { return watch.Record; }
  // The handle takes over one reference that the caller counted.
  static DirWatchRef Adopt(DirWatch* record) {
    DirWatchRef watch;
    watch.Record = record;
    return watch;
  }
  static DirWatch* Take(DirWatchRef& watch) { return std::exchange(watch.Record, nullptr); }
};

namespace {

// Everything that the records share. Lock is taken alone: stat, callbacks,
// temporary directories and callback releases all run without it.
struct NotificationState {
  std::mutex Lock;
  std::condition_variable Wake;
  std::unique_ptr<Common::Thread> Poller;
  // The poller is asked to end; while it ends, no new one starts.
  bool Stopping = false;
  // Stopped at unload: no poller starts again.
  bool Closed = false;
  uint32_t Count = 0;  // of listed records
  // The record to poll next; null when the ring is empty.
  DirWatch* Head = nullptr;
};

NotificationState& State() {
  // Never destroyed: directory objects may still drop their records while
  // the process exits, after the static objects have gone.
  static NotificationState* const state = new NotificationState;
  return *state;
}

// Under the lock. A record listed again goes just before the head, so it is
// polled after all the others.
void List(NotificationState& state, DirWatch& record) {
  if (record.Listed) {
    return;
  }
  record.Listed = true;
  ++state.Count;
  if (!state.Head) {
    record.Previous = record.Next = &record;
    state.Head = &record;
    state.Wake.notify_all();
    return;
  }
  record.Next = state.Head;
  record.Previous = state.Head->Previous;
  record.Previous->Next = &record;
  state.Head->Previous = &record;
}

// Under the lock.
void Unlist(NotificationState& state, DirWatch& record) {
  record.Listed = false;
  --state.Count;
  if (record.Next == &record) {
    state.Head = nullptr;
  } else {
    record.Previous->Next = record.Next;
    record.Next->Previous = record.Previous;
    if (state.Head == &record) {
      state.Head = record.Next;
    }
  }
  record.Previous = record.Next = nullptr;
}

// Under the lock: drops one reference. The record comes back when that was
// the last one, unlisted, for the caller to free after the lock is released
// (freeing releases the callback, which may run its destructor).
std::unique_ptr<DirWatch> DropReference(NotificationState& state, DirWatch& record) {
  if (--record.References != 0) {
    return nullptr;
  }
  if (record.Listed) {
    Unlist(state, record);
  }
  return std::unique_ptr<DirWatch>(&record);
}

void Release(DirWatch* record) {
  if (!record) {
    return;
  }
  NotificationState& state = State();
  std::unique_ptr<DirWatch> freed;
  std::lock_guard guard(state.Lock);
  freed = DropReference(state, *record);
}

// Runs what a callback or a directory factory does on the polling thread: a
// failure there loses one notification, never the thread. The unwinding that
// ends a thread has no exception object and goes on.
template <typename Function>
void CallReportingFailures(Function&& function) {
  try {
    std::forward<Function>(function)();
  } catch (const Common::Error& error) {
    TraceError(Common::TraceWarning, error);
  } catch (const std::bad_alloc&) {
    TraceError(Common::TraceWarning, MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION));
  } catch (...) {
    if (!std::current_exception()) {
      throw;
    }
  }
}

Snapshot TakeSnapshot(const std::string& path) {
  struct stat status {};
  if (StatFunction.load(std::memory_order_acquire)(path.c_str(), &status) != 0) {
    return StatFailed;
  }
  return {static_cast<int64_t>(status.st_mtim.tv_sec),
          static_cast<int64_t>(status.st_mtim.tv_nsec)};
}

// Calls the callback with a temporary directory over the record's path that
// holds the reference given; without any lock.
void Report(DirWatch& record, CallbackRef callback, DirWatchRef reference) {
  CallReportingFailures([&] {
    // Copies: the temporary may drop the last reference before it returns.
    const std::string path = record.Path;
    const DirWatchTarget target = record.Target;
    std::unique_ptr<i_dir> directory = target ? target(path, std::move(reference)) : nullptr;
    if (directory) {
      callback->OnDirChanged(directory.get());
    }
    callback.reset();
    directory.reset();
  });
}

// Polls record, the former head; called and returns with the lock held.
void PollOne(NotificationState& state, std::unique_lock<std::mutex>& lock, DirWatch& record) {
  // The poll's own reference keeps the record while stat runs without the
  // lock, so a slow file system delays no caller and no other callback.
  ++record.References;
  DirWatchRef polled = DirWatchAccess::Adopt(&record);
  lock.unlock();
  const Snapshot seen = TakeSnapshot(record.Path);
  CallbackRef callback;
  lock.lock();
  // Nothing is reported for a record that only this poll still holds: its
  // directory turned notification off meanwhile.
  if (record.Listed && record.References > 1 && seen != record.Seen) {
    const bool firstLook = record.Seen == NotObserved;
    record.Seen = seen;
    if (!firstLook) {
      Unlist(state, record);
      callback = ReferenceCallback(record.Callback.get());
    }
  }
  lock.unlock();
  if (callback) {
    Report(record, std::move(callback), std::move(polled));
  } else {
    Release(DirWatchAccess::Take(polled));
  }
  lock.lock();
}

std::chrono::milliseconds WaitBetweenPolls(uint32_t count) {
  const uint32_t floor = WaitFloorMs.load(std::memory_order_relaxed);
  const uint32_t period = WaitPeriodMs.load(std::memory_order_relaxed);
  return std::chrono::milliseconds(std::max(floor, period / std::max(count, 1U)));
}

void Poll(NotificationState& state) {
  std::unique_lock lock(state.Lock);
  while (!state.Stopping) {
    DirWatch* const record = state.Head;
    if (!record) {
      state.Wake.wait(lock);
      continue;
    }
    state.Head = record->Next;
    PollOne(state, lock, *record);
    if (state.Stopping || !state.Head) {
      continue;
    }
    // Monotonic, so a change of the system time neither stops the polls nor
    // runs them back to back.
    state.Wake.wait_until(lock, std::chrono::steady_clock::now() + WaitBetweenPolls(state.Count));
  }
}

uint32_t RunPoller(void*) {
  CallReportingFailures([] { Poll(State()); });
  return 0;
}

// Under the lock: true when a poller runs or has been started.
bool StartPoller(NotificationState& state) {
  if (state.Poller) {
    return true;
  }
  if (state.Stopping || state.Closed) {
    return false;
  }
  try {
    // An own thread, so that it starts with every signal blocked.
    state.Poller = std::make_unique<Common::Thread>(&RunPoller, nullptr);
    return true;
  } catch (const Common::Error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

void StopPoller(bool forGood) {
  // Joining is a cancellation point; the stop runs at unload.
  Common::Detail::CancellationDisabled noStopWhileJoining;
  NotificationState& state = State();
  std::unique_ptr<Common::Thread> poller;
  bool ringEmpty = true;
  bool noneListed = true;
  {
    std::lock_guard guard(state.Lock);
    state.Closed = state.Closed || forGood;
    if (!state.Poller) {
      return;
    }
    ringEmpty = state.Head == nullptr;
    noneListed = state.Count == 0;
    state.Stopping = true;
    poller = std::move(state.Poller);
    state.Wake.notify_all();
  }
  if (!ringEmpty) {
    AssertFailed("CurrentNotification == 0", __FILE__, __LINE__);
  }
  if (!noneListed) {
    AssertFailed("NotificationCount == 0", __FILE__, __LINE__);
  }
  poller->Wait();
  std::lock_guard guard(state.Lock);
  state.Stopping = false;
}

// Built when the library loads and destroyed when it unloads or the process
// exits: the poller runs the library's code and must have ended by then.
struct UnloadStop {
  UnloadStop() { State(); }
  ~UnloadStop() { StopDirNotificationThread(); }
};
const UnloadStop unloadStop;

}  // namespace

DirWatchRef::DirWatchRef(DirWatchRef&& other) noexcept
    : Record(std::exchange(other.Record, nullptr)) {}

DirWatchRef& DirWatchRef::operator=(DirWatchRef&& other) noexcept {
  if (this != &other) {
    Release(std::exchange(Record, std::exchange(other.Record, nullptr)));
  }
  return *this;
}

DirWatchRef::~DirWatchRef() { Release(Record); }

Common::Error EnableDirWatch(DirWatchRef& watch, const std::string& path,
                             dir_change_callback* callback, const DirWatchTarget& target) {
  if (!callback) {
    Release(DirWatchAccess::Take(watch));
    return Common::NoError;
  }
  NotificationState& state = State();
  // Made and released outside the lock; declared before the guard, so they
  // go after it.
  CallbackRef replaced = ReferenceCallback(callback);
  std::unique_ptr<DirWatch> created;
  try {
    if (!watch) {
      created = std::make_unique<DirWatch>(path, target);
    }
  } catch (const std::bad_alloc&) {
    return MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION);
  }
  std::lock_guard guard(state.Lock);
  if (created) {
    if (!StartPoller(state)) {
      return MakeFileError(FileErrorOpen, TALVERN_LOCATION);
    }
    watch = DirWatchAccess::Adopt(created.release());
  }
  DirWatch& record = *DirWatchAccess::Get(watch);
  record.Callback.swap(replaced);
  List(state, record);
  return Common::NoError;
}

void RearmDirWatch(const DirWatchRef& watch) {
  DirWatch* const record = DirWatchAccess::Get(watch);
  if (!record) {
    return;
  }
  NotificationState& state = State();
  std::lock_guard guard(state.Lock);
  List(state, *record);
}

void StopDirNotificationThread() { StopPoller(true); }

namespace FileTesting {

void SetDirWatchStat(DirWatchStat stat) {
  StatFunction.store(stat ? stat : &SystemStat, std::memory_order_release);
}

void SetDirWatchTimings(uint32_t floorMs, uint32_t periodMs) {
  WaitFloorMs.store(floorMs, std::memory_order_relaxed);
  WaitPeriodMs.store(periodMs, std::memory_order_relaxed);
}

void StopDirNotificationThreadForRestart() { StopPoller(false); }

}  // namespace FileTesting
