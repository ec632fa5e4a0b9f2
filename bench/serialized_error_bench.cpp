// Cost of the serialized error form: writing and reading back a three-node
// chain (a catalog text over a narrow text over an errno node), the shape of
// a typical failed call's reply.
#include <benchmark/benchmark.h>

#include "common/catalog.h"
#include "common/error.h"
#include "common/serialized_error.h"

namespace {

Common::Error ThreeNodeError() {
  Common::Error top(0x40004, GetMessage(Common::Msg::NotEnoughMemory), TALVERN_LOCATION);
  Common::Error middle(0x30002, "cannot open /var/lib/example/state.xml", TALVERN_LOCATION);
  Common::AddPosixError(middle, 2);
  top.SetReason(middle);
  return top;
}

void BM_SerializeError(benchmark::State& state) {
  const Common::Error error = ThreeNodeError();
  uint32_t size = 0;
  for (auto _ : state) {
    auto bytes = Common::SerializeError(error, size);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["size"] = size;
}
BENCHMARK(BM_SerializeError);

void BM_DeserializeError(benchmark::State& state) {
  uint32_t size = 0;
  auto bytes = Common::SerializeError(ThreeNodeError(), size);
  for (auto _ : state) {
    Common::Error error = Common::DeserializeError(bytes.get(), size);
    benchmark::DoNotOptimize(error);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_DeserializeError);

void BM_SerializeDeserializeError(benchmark::State& state) {
  const Common::Error error = ThreeNodeError();
  uint32_t size = 0;
  for (auto _ : state) {
    auto bytes = Common::SerializeError(error, size);
    Common::Error back = Common::DeserializeError(bytes.get(), size);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_SerializeDeserializeError);

}  // namespace
