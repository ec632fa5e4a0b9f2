// Cost of the runtime's locks without contention: the recursive mutex beside
// the standard library's recursive mutex over the same system call, and, for
// information, the static recursive lock, a read lock of the read-write lock
// and an event set and tested without waiting.
#include <benchmark/benchmark.h>

#include <mutex>

#include "common/event.h"
#include "common/mutex.h"
#include "common/rw_mutex.h"
#include "common/static_recursive_mutex.h"

namespace {

void BM_CommonMutexLockUnlock(benchmark::State& state) {
  Common::Mutex mutex;
  for (auto _ : state) {
    mutex.Lock();
    mutex.Unlock();
  }
}
BENCHMARK(BM_CommonMutexLockUnlock);

void BM_StdRecursiveMutexLockUnlock(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdRecursiveMutexLockUnlock);

constinit Common::StaticRecursiveMutex StaticLock;

void BM_StaticRecursiveMutexLockUnlock(benchmark::State& state) {
  for (auto _ : state) {
    StaticLock.Lock();
    StaticLock.Unlock();
  }
}
BENCHMARK(BM_StaticRecursiveMutexLockUnlock);

void BM_RWMutexReadLockUnlock(benchmark::State& state) {
  Common::RWMutex lock;
  for (auto _ : state) {
    lock.LockRead();
    lock.UnlockRead();
  }
}
BENCHMARK(BM_RWMutexReadLockUnlock);

void BM_EventSetWaitZero(benchmark::State& state) {
  Common::Event event(false, false);
  for (auto _ : state) {
    event.Set();
    benchmark::DoNotOptimize(event.Wait(0));
  }
}
BENCHMARK(BM_EventSetWaitZero);

}  // namespace
