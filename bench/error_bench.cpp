// Cost of the error handle: copy and release on one and on eight threads that
// share one error, and construction with a catalog text and with a copied one.
#include <benchmark/benchmark.h>

#include "common/catalog.h"
#include "common/error.h"

namespace {

const Common::Error& SharedError() {
  static const Common::Error error(0x40001, u"shared error", TALVERN_LOCATION);
  return error;
}

void BM_ErrorCopyRelease(benchmark::State& state) {
  const Common::Error& shared = SharedError();
  for (auto _ : state) {
    Common::Error copy = shared;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ErrorCopyRelease)->Threads(1)->Threads(8)->UseRealTime();

void BM_ErrorWithCatalogText(benchmark::State& state) {
  const char16_t* text = GetMessage(Common::Msg::NotEnoughMemory);
  for (auto _ : state) {
    Common::Error error(2, text, TALVERN_LOCATION);
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_ErrorWithCatalogText);

void BM_ErrorWithCopiedText(benchmark::State& state) {
  for (auto _ : state) {
    Common::Error error(2, u"a text that is copied into the node", TALVERN_LOCATION);
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_ErrorWithCopiedText);

}  // namespace
