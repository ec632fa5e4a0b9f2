// Cost of GUIDs: generation (one getrandom call each), the text form and
// parsing it back.
#include <benchmark/benchmark.h>

#include "common/guid.h"

namespace {

// Measures generating a GUID, writing it as text into a caller's buffer or a new string, and
// parsing a fixed text. Only generation runs on several threads, each with a GUID of its own.
void BM_GuidGenerate(benchmark::State& state) {
  Common::Guid guid;
  for (auto _ : state) {
    bool ok = guid.Generate(0);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(guid);
  }
}
BENCHMARK(BM_GuidGenerate)->Threads(1)->Threads(8)->UseRealTime();

void BM_GuidFormat(benchmark::State& state) {
  Common::Guid guid;
  // The GUID is made once before the loop, so that random bytes are not part of the formatting
  // time.
  if (!guid.Generate(0)) {
    state.SkipWithError("no random bytes");
    return;
  }
  char buffer[Common::Guid::TextLength + 1];
  for (auto _ : state) {
    benchmark::DoNotOptimize(guid.ToString(buffer));
    // Makes the compiler treat the buffer's contents as used, so the writes of each pass are kept.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GuidFormat);

void BM_GuidToStdString(benchmark::State& state) {
  Common::Guid guid;
  if (!guid.Generate(0)) {
    state.SkipWithError("no random bytes");
    return;
  }
  for (auto _ : state) {
    // Building and destroying the string is timed too, unlike in the buffer form.
    std::string text = guid.ToString();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GuidToStdString);

void BM_GuidParse(benchmark::State& state) {
  const char* text = "6B29FC40-CA47-4067-B31D-00DD010662DA";
  Common::Guid guid;
  for (auto _ : state) {
    benchmark::DoNotOptimize(guid.FromString(text));
    benchmark::DoNotOptimize(guid);
  }
}
BENCHMARK(BM_GuidParse);

}  // namespace
