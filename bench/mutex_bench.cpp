// Cost of the runtime's locks without contention: the recursive mutex beside
// the standard library's recursive mutex over the same system call, and, for
// information, the static recursive lock, a read lock of the read-write lock
// and an event set and tested without waiting; and the hand-off of a thread
// wake-up through two events next to one through a socketpair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "common/event.h"
#include "common/mutex.h"
#include "common/rw_mutex.h"
#include "common/static_recursive_mutex.h"
#include "stream_bench.h"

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

// One round trip: each side wakes the other once.
void BM_EventPingPong(benchmark::State& state) {
  const StreamBench::PinnedForMeasurement pinned;
  Common::Event ping(false, false);
  Common::Event pong(false, false);
  bool done = false;
  std::thread echo([&] {
    StreamBench::PinToProcessor(1);
    for (;;) {
      ping.Wait();
      if (done) {
        return;
      }
      pong.Set();
    }
  });
  for (auto _ : state) {
    ping.Set();
    pong.Wait();
  }
  done = true;
  ping.Set();
  echo.join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_SocketPairPingPong(benchmark::State& state) {
  const StreamBench::PinnedForMeasurement pinned;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    state.SkipWithError("no socketpair");
    return;
  }
  std::thread echo([&] {
    StreamBench::PinToProcessor(1);
    char byte;
    while (read(ends[1], &byte, 1) == 1 && write(ends[1], &byte, 1) == 1) {
    }
  });
  char byte = 0;
  for (auto _ : state) {
    if (write(ends[0], &byte, 1) != 1 || read(ends[0], &byte, 1) != 1) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  shutdown(ends[0], SHUT_WR);
  echo.join();
  close(ends[0]);
  close(ends[1]);
}
BENCHMARK(BM_SocketPairPingPong)->UseRealTime();

}  // namespace
