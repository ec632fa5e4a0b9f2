// Numbers read from texts: settings values, registry type codes, placeholder
// indexes.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/number_parsing.h"

namespace {

constexpr char16_t Blank = u' ';

bool IsHexSuffix(char16_t unit) { return unit == u'h' || unit == u'H'; }
bool IsHexPrefixLetter(char16_t unit) { return unit == u'x' || unit == u'X'; }

// The digit value 0-35 of an ASCII letter or digit, or -1 for anything else.
int DigitValue(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') {
    return unit - u'0';
  }
  if (unit >= u'A' && unit <= u'Z') {
    return unit - u'A' + 10;
  }
  if (unit >= u'a' && unit <= u'z') {
    return unit - u'a' + 10;
  }
  return -1;
}

// strtoull in base 10 on a zero-terminated text, leaving errno as it was: a
// conversion must not disturb the error a caller is about to report.
uint64_t ReadDecimal(const char* text, const char** end) {
  const int savedErrno = errno;
  char* stop = nullptr;
  const uint64_t value = std::strtoull(text, &stop, 10);
  errno = savedErrno;
  if (end) {
    *end = stop;
  }
  return value;
}

}  // namespace

bool ParseNumber(uint64_t& value, const char16_t* text, uint32_t radix) {
  value = 0;
  uint64_t base = radix & 0xFF;
  // Only a caller that asks for decimal lets the text choose hexadecimal,
  // with a trailing 'h' or a leading "0x".
  const bool detectRadix = base == 10;
  const size_t length = std::char_traits<char16_t>::length(text);
  if (detectRadix && length > 1) {
    size_t last = length - 1;
    while (last > 0 && text[last] == Blank) {
      --last;
    }
    if (last > 0 && IsHexSuffix(text[last])) {
      base = 16;
    }
  }

  const char16_t* unit = text;
  while (*unit == Blank) {
    ++unit;
  }
  if (*unit == 0) {
    return false;
  }

  bool digitRead = false;
  bool blankSeen = false;
  bool suffixSeen = false;
  bool prefixSeen = false;
  for (; *unit != 0; ++unit) {
    if (*unit == Blank) {
      blankSeen = true;
      continue;
    }
    // Only blanks may follow a blank after the number or its 'h'.
    if (blankSeen || suffixSeen) {
      return false;
    }
    if (detectRadix) {
      if (IsHexSuffix(*unit)) {
        if (prefixSeen) {
          return false;
        }
        suffixSeen = true;
        continue;
      }
      if (IsHexPrefixLetter(*unit)) {
        // "0x", "00x": only zeros may stand before the 'x'.
        if (prefixSeen || !digitRead || value != 0) {
          return false;
        }
        prefixSeen = true;
        base = 16;
        digitRead = false;
        continue;
      }
    }
    const int digit = DigitValue(*unit);
    if (digit < 0 || static_cast<uint64_t>(digit) >= base) {
      return false;
    }
    if (__builtin_mul_overflow(value, base, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(digit), &value)) {
      return false;
    }
    digitRead = true;
  }
  return digitRead;
}

void StrToU32(const char* text, uint32_t& value) {
  value = static_cast<uint32_t>(ReadDecimal(text, nullptr));
}

bool ParseDecimal(const char* text, size_t count, uint64_t& value) {
  // A fixed copy bounds the work and gives strtoull the terminator that a
  // counted text lacks.
  char digits[64];
  const size_t limit = count < sizeof digits - 1 ? count : sizeof digits - 1;
  const size_t used = limit > 0 ? strnlen(text, limit) : 0;
  if (used > 0) {
    std::memcpy(digits, text, used);
  }
  digits[used] = 0;
  const char* end = nullptr;
  value = ReadDecimal(digits, &end);
  return end != digits;
}
