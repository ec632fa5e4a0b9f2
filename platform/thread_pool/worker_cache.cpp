#include "worker_cache.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <new>
#include <vector>

namespace ThreadPoolDetail {

namespace {

constexpr std::chrono::milliseconds IdleTime{ThreadPoolIdleMilliseconds};
constexpr size_t IdleLimit = ThreadPoolIdleThreadLimit;

uint64_t ToId(pthread_t handle) { return static_cast<uint64_t>(handle); }

void BlockAllSignals(sigset_t* previous) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, previous);
}

// One system thread. Its fields are guarded by the cache's lock.
struct Worker {
  pthread_t Handle{};
  std::condition_variable Wake;
  // The logical thread given to it and not yet taken up.
  std::shared_ptr<LogicalThread> Job;
  // Set at unload for a thread that runs a logical thread: nobody joins it,
  // and it removes itself when it leaves.
  bool Detached = false;
};

// What the cache and its system threads share. A detached thread keeps it
// alive until it has left, also after the cache itself is gone.
struct CacheState {
  std::mutex Lock;
  std::list<Worker> Live;        // started, not yet out of their loop
  std::list<Worker> Exited;      // out of their loop, to be joined
  std::vector<Worker*> Idle;     // members of Live waiting for a job; the latest last
  std::condition_variable Left;  // a thread moved from Live to Exited
  bool Stopping = false;
};

struct WorkerStart {
  std::shared_ptr<CacheState> State;
  Worker* Self;
};

void RemoveFromIdle(CacheState& state, const Worker* worker) {
  auto found = std::find(state.Idle.begin(), state.Idle.end(), worker);
  if (found != state.Idle.end()) {
    state.Idle.erase(found);
  }
}

void* WorkerMain(void* raw) {
  std::shared_ptr<CacheState> state;
  Worker* self;
  {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(raw));
    state = std::move(start->State);
    self = start->Self;
  }
  std::unique_lock lock(state->Lock);
  for (;;) {
    if (!self->Job) {
      self->Wake.wait_until(lock, std::chrono::steady_clock::now() + IdleTime,
                            [&] { return self->Job || state->Stopping; });
      if (!self->Job) {
        RemoveFromIdle(*state, self);
        break;
      }
    }
    std::shared_ptr<LogicalThread> job = std::move(self->Job);
    self->Job.reset();
    lock.unlock();
    // Each logical thread starts as a new system thread would: the one
    // before it may have unblocked signals.
    BlockAllSignals(nullptr);
    const uint32_t exitCode = job->RunEntry();
    // Back among the idle ones before the end is told, so that a thread
    // created right after a wait for this one finds this system thread.
    lock.lock();
    const bool stays = !state->Stopping && state->Idle.size() < IdleLimit;
    if (stays) {
      state->Idle.push_back(self);
    }
    lock.unlock();
    job->Finish(exitCode);
    job.reset();
    lock.lock();
    if (!stays) {
      break;
    }
  }
  auto position = std::find_if(state->Live.begin(), state->Live.end(),
                               [&](const Worker& worker) { return &worker == self; });
  if (self->Detached) {
    state->Live.erase(position);
  } else {
    state->Exited.splice(state->Exited.end(), state->Live, position);
    state->Left.notify_all();
  }
  return nullptr;
}

class WorkerCache {
 public:
  WorkerCache();
  ~WorkerCache();
  WorkerCache(const WorkerCache&) = delete;
  WorkerCache& operator=(const WorkerCache&) = delete;

  bool Start(std::shared_ptr<LogicalThread> thread);

 private:
  // Under the lock: a new system thread with the job already given.
  bool StartWorker(std::shared_ptr<LogicalThread> thread);

  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  const std::shared_ptr<CacheState> State = std::make_shared<CacheState>();
};

// The cache for the fork handlers, which outlive it until the library is
// unloaded; null once it is gone.
constinit std::atomic<WorkerCache*> ForkTarget{nullptr};

WorkerCache::WorkerCache() {
  ForkTarget.store(this);
  pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
}

WorkerCache::~WorkerCache() {
  ForkTarget.store(nullptr);
  std::list<Worker> toJoin;
  {
    std::unique_lock lock(State->Lock);
    State->Stopping = true;
    for (Worker& worker : State->Live) {
      if (std::find(State->Idle.begin(), State->Idle.end(), &worker) != State->Idle.end()) {
        worker.Wake.notify_one();
      } else {
        pthread_detach(worker.Handle);
        worker.Detached = true;
      }
    }
    State->Left.wait(lock, [this] {
      return std::all_of(State->Live.begin(), State->Live.end(),
                         [](const Worker& worker) { return worker.Detached; });
    });
    toJoin.splice(toJoin.end(), State->Exited);
  }
  for (Worker& worker : toJoin) {
    pthread_join(worker.Handle, nullptr);
  }
}

bool WorkerCache::Start(std::shared_ptr<LogicalThread> thread) {
  std::list<Worker> toJoin;
  bool started;
  {
    std::lock_guard lock(State->Lock);
    if (State->Idle.empty()) {
      started = StartWorker(std::move(thread));
    } else {
      Worker* worker = State->Idle.back();
      State->Idle.pop_back();
      thread->SetSystemThreadId(ToId(worker->Handle));
      worker->Job = std::move(thread);
      worker->Wake.notify_one();
      started = true;
    }
    // Taken only now: should StartWorker run out of memory, they stay in
    // Exited for the next start or the destructor to join.
    toJoin.splice(toJoin.end(), State->Exited);
  }
  // These threads are out of their loop; joining them takes no time.
  for (Worker& worker : toJoin) {
    pthread_join(worker.Handle, nullptr);
  }
  return started;
}

bool WorkerCache::StartWorker(std::shared_ptr<LogicalThread> thread) {
  LogicalThread& logical = *thread;
  // Allocated first: a failure after the worker joined Live would leave one
  // there with no system thread, which the destructor would then detach.
  auto start = std::make_unique<WorkerStart>(WorkerStart{State, nullptr});
  State->Live.emplace_back();
  Worker& worker = State->Live.back();
  worker.Job = std::move(thread);
  start->Self = &worker;

  // The new thread inherits the creator's mask: all blocked, so no signal
  // reaches it before its first job either.
  sigset_t previous;
  BlockAllSignals(&previous);
  const int result = pthread_create(&worker.Handle, nullptr, &WorkerMain, start.get());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (result != 0) {
    State->Live.pop_back();
    return false;
  }
  static_cast<void>(start.release());  // the new thread owns it now
  // The new thread waits for the lock held here, so it cannot have run yet.
  logical.SetSystemThreadId(ToId(worker.Handle));
  return true;
}

void WorkerCache::BeforeFork() {
  if (WorkerCache* cache = ForkTarget.load()) {
    cache->State->Lock.lock();
  }
}

void WorkerCache::AfterForkInParent() {
  if (WorkerCache* cache = ForkTarget.load()) {
    cache->State->Lock.unlock();
  }
}

void WorkerCache::AfterForkInChild() {
  WorkerCache* cache = ForkTarget.load();
  if (!cache) {
    return;
  }
  CacheState& state = *cache->State;
  // The parent's system threads do not exist here: they can be neither given
  // jobs nor joined. Their records are kept, never destroyed, because a
  // condition variable that had waiters in the parent cannot be destroyed.
  static std::list<Worker>* abandoned = new std::list<Worker>;
  abandoned->splice(abandoned->end(), state.Live);
  abandoned->splice(abandoned->end(), state.Exited);
  state.Idle.clear();
  state.Lock.unlock();
}

WorkerCache& Cache() {
  static WorkerCache cache;
  return cache;
}

}  // namespace

bool StartLogicalThread(std::shared_ptr<LogicalThread> thread) {
  try {
    return Cache().Start(std::move(thread));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace ThreadPoolDetail
