// Throughput of the UTF-8 <-> UTF-16 conversions on 1 MiB of mixed text, next
// to ICU's converters on the same input in the same run.
//
// Bytes processed are the input bytes of each direction: 1 MiB of UTF-8 for
// Utf8ToUtf16, and the UTF-16 form of the same text for Utf16ToUtf8.

#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <string>

#include "common/utf_conversion.h"

namespace {

// Times each direction three ways: into a string reused between iterations, into a new string per
// iteration, and through ICU into a buffer sized beforehand. The inputs are function-local
// statics, built on first use, and the UTF-16 text is derived from the UTF-8 text, so both
// directions work on the same characters. Each benchmark fetches its input before its timed loop,
// which keeps the building of the text out of the measurement.
constexpr size_t TextSize = 1 << 20;

// Prose-like runs of ASCII, Latin, CJK and emoji, repeated to 1 MiB and cut at
// a character boundary.
const std::string& MixedUtf8() {
  static const std::string text = [] {
    // Some literals are split because a hex escape takes in every hex digit that follows it:
    // unsplit, the e after \x9F would become part of the escape.
    const char* const pieces[] = {
        "The quick brown fox jumps over the lazy dog; file names, keys and logs. ",
        "Gr\xC3\xB6\xC3\x9F"
        "e, \xC3\x84rger, fa\xC3\xA7"
        "ade, na\xC3\xAFve, se\xC3\xB1or. ",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xA8"
        "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE3\x80\x82 ",
        "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 ok \xF0\x9F\x91\x8D\xF0\x9F\x9A\x80 ",
    };
    std::string mixed;
    while (mixed.size() < TextSize) {
      for (const char* piece : pieces) {
        mixed += piece;
      }
    }
    // mixed has at least TextSize bytes here; with exactly that many, mixed[cut] reads the
    // terminating null and the loop ends at once. A byte of the form 10xxxxxx continues a
    // character, so cut moves back to the lead byte and the whole character is dropped. If cut
    // lands on the A5 of E6 97 A5, it moves back two bytes and the text ends before E6.
    size_t cut = TextSize;
    while ((static_cast<unsigned char>(mixed[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    mixed.resize(cut);
    return mixed;
  }();
  return text;
}

const String& MixedUtf16() {
  static const String text = Utf8ToUtf16(MixedUtf8());
  return text;
}

void Utf8ToUtf16_Own(benchmark::State& state) {
  const std::string& input = MixedUtf8();
  String out;
  // UTF-16 never needs more units than UTF-8 has bytes: one to three bytes give one unit, four
  // bytes give two.
  out.reserve(input.size());
  for (auto _ : state) {
    if (!Utf8ToUtf16(out, input.data(), input.size())) {
      state.SkipWithError("invalid input");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void Utf8ToUtf16_OwnAllocating(benchmark::State& state) {
  const std::string& input = MixedUtf8();
  for (auto _ : state) {
    String out = Utf8ToUtf16(std::string_view(input));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void Utf8ToUtf16_Icu(benchmark::State& state) {
  const std::string& input = MixedUtf8();
  String out(input.size(), u'\0');
  for (auto _ : state) {
    int32_t length = 0;
    // ICU functions return at once when status already holds a failure, so each call starts from
    // U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, input.data(),
                  static_cast<int32_t>(input.size()), &status);
    if (U_FAILURE(status)) {
      state.SkipWithError(u_errorName(status));
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void Utf16ToUtf8_Own(benchmark::State& state) {
  const String& input = MixedUtf16();
  std::string out;
  // A single UTF-16 unit becomes at most three UTF-8 bytes; a surrogate pair becomes four, which
  // is two per unit.
  out.reserve(input.size() * 3);
  for (auto _ : state) {
    Utf16ToUtf8(out, input.data(), input.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * input.size() * sizeof(char16_t)));
}

void Utf16ToUtf8_OwnAllocating(benchmark::State& state) {
  const String& input = MixedUtf16();
  for (auto _ : state) {
    std::string out = Utf16ToUtf8(std::u16string_view(input));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * input.size() * sizeof(char16_t)));
}

void Utf16ToUtf8_Icu(benchmark::State& state) {
  const String& input = MixedUtf16();
  std::string out(input.size() * 3, '\0');
  for (auto _ : state) {
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, input.data(),
                static_cast<int32_t>(input.size()), &status);
    if (U_FAILURE(status)) {
      state.SkipWithError(u_errorName(status));
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * input.size() * sizeof(char16_t)));
}

}  // namespace

BENCHMARK(Utf8ToUtf16_Own);
BENCHMARK(Utf8ToUtf16_OwnAllocating);
BENCHMARK(Utf8ToUtf16_Icu);
BENCHMARK(Utf16ToUtf8_Own);
BENCHMARK(Utf16ToUtf8_OwnAllocating);
BENCHMARK(Utf16ToUtf8_Icu);
