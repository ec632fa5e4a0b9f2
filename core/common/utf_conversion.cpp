// UTF-16 <-> UTF-8 conversion at the boundaries of the system.
//
// Both directions first find where the input ends (the count, or the first
// zero within it), size the output for the worst case, convert with no
// per-unit terminator checks, and cut the output to what was written. Runs of
// ASCII, the bulk of file names and wire texts, are copied sixteen bytes at a
// time where the processor has SSE2 (every x86-64 does).

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/utf_conversion.h"

namespace {

constexpr size_t AllUnits = static_cast<size_t>(-1);

constexpr char16_t ReplacementCharacter = 0xFFFD;

#ifdef __SSE2__
// The comparison of 16 bytes with zero units as one bit per byte: both bits
// of each zero unit are set.
uint64_t ZeroUnitBits(__m128i comparison) {
  return static_cast<unsigned>(_mm_movemask_epi8(comparison));
}
#endif

// The number of units before the first zero unit, reading at most `count`
// (all ones: up to the zero).
//
// The zero may be the last readable unit before an unmapped page, so the scan
// reads whole aligned 64-byte groups: one never crosses a page, and the group
// that holds the zero, or the unit at count - 1, is the last one read. The
// first and last groups may cover bytes before the text and after its zero
// that belong to no object of the caller; they are masked out or ignored, and
// the sanitizers are told not to count them as reads.
#define TALVERN_UNCHECKED_READS __attribute__((no_sanitize_address, no_sanitize_thread))
TALVERN_UNCHECKED_READS size_t BoundedLength(const char16_t* text, size_t count) {
  if (count == 0) {
    return 0;
  }
#ifdef __SSE2__
  constexpr size_t GroupBytes = 4 * sizeof(__m128i);
  constexpr size_t GroupUnits = GroupBytes / sizeof(char16_t);
  const auto address = reinterpret_cast<uintptr_t>(text);
  // Units at odd addresses would straddle the blocks' units; the language
  // does not allow them, but the scalar loop below still reads them right.
  if (address % alignof(char16_t) == 0) {
    const __m128i zero = _mm_setzero_si128();
    const size_t ahead = address % GroupBytes / sizeof(char16_t);  // units before text
    const auto* group = reinterpret_cast<const __m128i*>(address - address % GroupBytes);
    // Positions count from the first group's first unit, `ahead` before text.
    const size_t end = count < AllUnits - ahead ? count + ahead : AllUnits;
    uint64_t before = (uint64_t{1} << (2 * ahead)) - 1;  // bits of the units before text
    for (size_t position = 0;; position += GroupUnits, group += 4, before = 0) {
      const __m128i zeros0 = _mm_cmpeq_epi16(_mm_load_si128(group), zero);
      const __m128i zeros1 = _mm_cmpeq_epi16(_mm_load_si128(group + 1), zero);
      const __m128i zeros2 = _mm_cmpeq_epi16(_mm_load_si128(group + 2), zero);
      const __m128i zeros3 = _mm_cmpeq_epi16(_mm_load_si128(group + 3), zero);
      const __m128i any = _mm_or_si128(_mm_or_si128(zeros0, zeros1), _mm_or_si128(zeros2, zeros3));
      if (_mm_movemask_epi8(any) != 0) {
        const uint64_t zeros = (ZeroUnitBits(zeros0) | ZeroUnitBits(zeros1) << 16 |
                                ZeroUnitBits(zeros2) << 32 | ZeroUnitBits(zeros3) << 48) &
                               ~before;
        if (zeros != 0) {
          const size_t found =
              position + static_cast<size_t>(__builtin_ctzll(zeros)) / sizeof(char16_t) - ahead;
          return found < count ? found : count;
        }
      }
      if (position + GroupUnits >= end) {
        return count;
      }
    }
  }
#endif
  size_t length = 0;
  while (length < count && text[length] != 0) {
    ++length;
  }
  return length;
}
#undef TALVERN_UNCHECKED_READS

size_t BoundedLength(const char* text, size_t count) {
  const void* zero = std::memchr(text, 0, count);
  return zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : count;
}

// Copies the run of ASCII bytes that starts at src, each widened to one unit,
// and returns its length. May write up to 16 units at dst past the run (they
// are overwritten later); the caller guarantees room for as many units as
// there are bytes left.
size_t WidenAsciiRun(const unsigned char* src, const unsigned char* end, char16_t* dst) {
  const unsigned char* const start = src;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  while (end - src >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8), _mm_unpackhi_epi8(bytes, zero));
    const unsigned nonAscii = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (nonAscii != 0) {
      return static_cast<size_t>(src - start) + static_cast<size_t>(__builtin_ctz(nonAscii));
    }
    src += 16;
    dst += 16;
  }
#endif
  while (src < end && *src < 0x80) {
    *dst++ = *src++;
  }
  return static_cast<size_t>(src - start);
}

// Copies the run of units below 0x80 that starts at src as one byte each and
// returns its length. May write up to 8 bytes at dst past the run; the caller
// guarantees room for three bytes per unit left.
size_t NarrowAsciiRun(const char16_t* src, const char16_t* end, unsigned char* dst) {
  const char16_t* const start = src;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
  while (end - src >= 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(units, units));
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, highBits), zero);
    const unsigned asciiMask = static_cast<unsigned>(_mm_movemask_epi8(ascii));
    if (asciiMask != 0xFFFF) {
      return static_cast<size_t>(src - start) + static_cast<size_t>(__builtin_ctz(~asciiMask)) / 2;
    }
    src += 8;
    dst += 8;
  }
#endif
  while (src < end && *src < 0x80) {
    *dst++ = static_cast<unsigned char>(*src++);
  }
  return static_cast<size_t>(src - start);
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool Utf16ToUtf8(std::string& out, const char16_t* text, size_t count) {
  out.clear();
  if (count == 0) {
    return true;
  }
  const size_t length = BoundedLength(text, count);
  // No unit gives more than three bytes (a pair gives four for two units).
  out.resize(length * 3);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const char16_t* src = text;
  const char16_t* const end = text + length;
  while (src < end) {
    if (*src < 0x80) {
      const size_t run = NarrowAsciiRun(src, end, dst);
      src += run;
      dst += run;
      continue;
    }
    const char32_t unit = *src++;
    if (unit < 0x800) {
      *dst++ = static_cast<unsigned char>(0xC0 | unit >> 6);
      *dst++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
    } else if ((unit & 0xFC00) == 0xD800 && src < end && (*src & 0xFC00) == 0xDC00) {
      const char32_t point = 0x10000 + ((unit & 0x3FF) << 10 | (*src++ & 0x3FF));
      *dst++ = static_cast<unsigned char>(0xF0 | point >> 18);
      *dst++ = static_cast<unsigned char>(0x80 | (point >> 12 & 0x3F));
      *dst++ = static_cast<unsigned char>(0x80 | (point >> 6 & 0x3F));
      *dst++ = static_cast<unsigned char>(0x80 | (point & 0x3F));
    } else {
      // Unpaired surrogates are kept as their own three bytes, so that any
      // String, however damaged, survives the round trip through UTF-8.
      *dst++ = static_cast<unsigned char>(0xE0 | unit >> 12);
      *dst++ = static_cast<unsigned char>(0x80 | (unit >> 6 & 0x3F));
      *dst++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(dst - reinterpret_cast<unsigned char*>(out.data())));
  return true;
}

bool Utf8ToUtf16(String& out, const char* text, size_t count) {
  out.clear();
  if (count == 0) {
    return true;
  }
  const size_t length = count == AllUnits ? std::strlen(text) : BoundedLength(text, count);
  // No byte gives more than one unit (four bytes give a pair).
  out.resize(length);
  char16_t* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = src + length;
  bool valid = true;
  while (src < end) {
    const char32_t lead = *src;
    if (lead < 0x80) {
      const size_t run = WidenAsciiRun(src, end, dst);
      src += run;
      dst += run;
      continue;
    }
    const size_t left = static_cast<size_t>(end - src);
    // An over-long form (a value below the smallest its length may carry)
    // consumes its whole sequence but yields one U+FFFD: decoding it would let
    // a '/', '.' or NUL through that the bytes never spelled plainly.
    if (lead >= 0xE0) {
      if (lead < 0xF0) {
        if (left >= 3 && IsContinuation(src[1]) && IsContinuation(src[2])) {
          const char32_t point = (lead & 0x0F) << 12 | (src[1] & 0x3Fu) << 6 | (src[2] & 0x3Fu);
          if (point < 0x800) {
            *dst++ = ReplacementCharacter;
            valid = false;
          } else {
            // Surrogate values are kept: they are how a damaged String
            // travels through UTF-8 and back.
            *dst++ = static_cast<char16_t>(point);
          }
          src += 3;
          continue;
        }
      } else if (lead < 0xF8) {
        if (left >= 4 && IsContinuation(src[1]) && IsContinuation(src[2]) &&
            IsContinuation(src[3])) {
          const char32_t point = (lead & 0x07) << 18 | (src[1] & 0x3Fu) << 12 |
                                 (src[2] & 0x3Fu) << 6 | (src[3] & 0x3Fu);
          if (point >= 0x10000 && point < 0x110000) {
            *dst++ = static_cast<char16_t>(0xD800 | (point - 0x10000) >> 10);
            *dst++ = static_cast<char16_t>(0xDC00 | (point & 0x3FF));
          } else {
            *dst++ = ReplacementCharacter;
            valid = false;
          }
          src += 4;
          continue;
        }
      }
    } else if (lead >= 0xC0) {
      if (left >= 2 && IsContinuation(src[1])) {
        const char32_t point = (lead & 0x1F) << 6 | (src[1] & 0x3Fu);
        if (point < 0x80) {
          *dst++ = ReplacementCharacter;
          valid = false;
        } else {
          *dst++ = static_cast<char16_t>(point);
        }
        src += 2;
        continue;
      }
    }
    // A continuation byte out of place, 0xF8-0xFF, or a lead byte whose
    // sequence is cut short: one U+FFFD for this byte alone, and the next
    // byte starts afresh.
    *dst++ = ReplacementCharacter;
    ++src;
    valid = false;
  }
  out.resize(static_cast<size_t>(dst - out.data()));
  return valid;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  Utf16ToUtf8(out, text.data(), text.size());
  return out;
}

String Utf8ToUtf16(std::string_view text) {
  String out;
  Utf8ToUtf16(out, text.data(), text.size());
  return out;
}

std::string Utf16ToUtf8(const char16_t* text, size_t count) {
  std::string out;
  Utf16ToUtf8(out, text, count);
  return out;
}

String Utf8ToUtf16(const char* text, size_t count) {
  String out;
  Utf8ToUtf16(out, text, count);
  return out;
}
