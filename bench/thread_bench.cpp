// Cost of one thread from creation to its joined end: a raw POSIX thread, an
// own thread (Common::Thread, which also blocks every signal around the
// start), and a pool thread (CreateImpersonatedThread, whose library hands
// the thread to an idle system thread when it has one). The burst variants
// start eight threads before waiting for any, so the pool needs eight system
// threads at once.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <array>
#include <memory>

#include "common/thread.h"

namespace {

constexpr size_t Burst = 8;

uint32_t Nothing(void*) { return 0; }
void* RawNothing(void*) { return nullptr; }

void BM_RawPthreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &RawNothing, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(thread, nullptr);
  }
}
BENCHMARK(BM_RawPthreadCreateJoin)->UseRealTime();

void BM_OwnThreadCreateWait(benchmark::State& state) {
  for (auto _ : state) {
    Common::Thread thread(&Nothing, nullptr);
    thread.Wait();
  }
}
BENCHMARK(BM_OwnThreadCreateWait)->UseRealTime();

void BM_PoolThreadCreateWait(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<Common::ThreadAccessor> thread =
        CreateImpersonatedThread(&Nothing, nullptr, Common::ThreadPriorityNormal);
    thread->Wait();
  }
}
BENCHMARK(BM_PoolThreadCreateWait)->UseRealTime();

void BM_RawPthreadBurst(benchmark::State& state) {
  for (auto _ : state) {
    std::array<pthread_t, Burst> threads;
    for (pthread_t& thread : threads) {
      pthread_create(&thread, nullptr, &RawNothing, nullptr);
    }
    for (pthread_t& thread : threads) {
      pthread_join(thread, nullptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * Burst);
}
BENCHMARK(BM_RawPthreadBurst)->UseRealTime();

void BM_PoolThreadBurst(benchmark::State& state) {
  for (auto _ : state) {
    std::array<std::unique_ptr<Common::ThreadAccessor>, Burst> threads;
    for (auto& thread : threads) {
      thread = CreateImpersonatedThread(&Nothing, nullptr, Common::ThreadPriorityNormal);
    }
    for (auto& thread : threads) {
      thread->Wait();
    }
  }
  state.SetItemsProcessed(state.iterations() * Burst);
}
BENCHMARK(BM_PoolThreadBurst)->UseRealTime();

}  // namespace
