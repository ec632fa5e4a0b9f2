// File-name conversions per second on 1, 4 and 8 threads: a typical UTF-8
// name of 40 characters with one non-ASCII letter in both directions, and
// an ASCII name through the lock-free path taken before the converter is
// open. Every thread shares the one converter and its lock.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "file/file_name_conversion.h"
#include "file/file_name_conversion_testing.h"

namespace {

// 40 characters, 41 bytes in UTF-8.
const char16_t Name[] = u"Quarterly report 2024 - R\u00E9sum\u00E9 final.docx";
const char NativeName[] = "Quarterly report 2024 - R\xC3\xA9sum\xC3\xA9 final.docx";
const char16_t AsciiName[] = u"Quarterly report 2024 - Resume final.docx";

void OpenUtf8Converter(benchmark::State& state) {
  if (state.thread_index() == 0) {
    FileTesting::ResetFileNameConverter("UTF-8");
    FileTesting::OpenFileNameConverter();
  }
}

void ToNative(benchmark::State& state) {
  OpenUtf8Converter(state);
  for (auto _ : state) {
    std::optional<std::string> native = FileNameToNative(Name);
    benchmark::DoNotOptimize(native);
  }
  state.SetItemsProcessed(state.iterations());
}

void FromNative(benchmark::State& state) {
  OpenUtf8Converter(state);
  for (auto _ : state) {
    String name = FileNameFromNative(NativeName);
    benchmark::DoNotOptimize(name);
  }
  state.SetItemsProcessed(state.iterations());
}

// Before the converter opens; the threads wait at the loop's start until
// the first has closed it.
void AsciiToNativeBeforeOpening(benchmark::State& state) {
  if (state.thread_index() == 0) {
    FileTesting::ResetFileNameConverter("UTF-8");
  }
  for (auto _ : state) {
    std::optional<std::string> native = FileNameToNative(AsciiName);
    benchmark::DoNotOptimize(native);
  }
  if (FileTesting::IsFileNameConverterOpen()) {
    state.SkipWithError("the converter was opened");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ToNative)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(FromNative)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(AsciiToNativeBeforeOpening)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
