// Hexadecimal texts of fixed width with optional "0x" prefix or 'h' suffix.

#include "common/hex_format.h"

namespace {

// Writes the decorations around `digits` hexadecimal digits of value, most
// significant first.
size_t FormatHex(char16_t* out, uint32_t value, int digits, uint8_t flags) {
  const bool upper = flags & HexUpperDecor;
  size_t written = 0;
  // Both decorations begin with one '0': before 'x', or so that a suffixed
  // number never starts with a letter.
  if (flags & (HexPrefix | HexSuffix)) {
    out[written++] = u'0';
  }
  if (flags & HexPrefix) {
    out[written++] = upper ? u'X' : u'x';
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out[written++] = u"0123456789ABCDEF"[value >> shift & 0xF];
  }
  if (flags & HexSuffix) {
    out[written++] = upper ? u'H' : u'h';
  }
  if (flags & HexTerminate) {
    out[written] = 0;
  }
  return written;
}

}  // namespace

size_t FormatHexByte(char16_t* out, uint8_t value, uint8_t flags) {
  return FormatHex(out, value, 2, flags);
}

size_t FormatHexWord(char16_t* out, uint16_t value, uint8_t flags) {
  return FormatHex(out, value, 4, flags);
}

size_t FormatHexDword(char16_t* out, uint32_t value, uint8_t flags) {
  return FormatHex(out, value, 8, flags);
}
