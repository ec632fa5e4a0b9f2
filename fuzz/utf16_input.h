#pragma once

// Targets whose parsers take text read their input as UTF-16LE units, so
// that every unit value (unpaired surrogates, zero, U+FFFF) can be reached.

#include <cstddef>
#include <cstdint>

#include "common/text.h"

namespace FuzzSeeds {

// The units of size bytes of data; a trailing odd byte is dropped.
inline String Utf16LeText(const uint8_t* data, size_t size) {
  String text(size / 2, u'\0');
  for (size_t unit = 0; unit < text.size(); ++unit) {
    text[unit] = static_cast<char16_t>(data[2 * unit] | data[2 * unit + 1] << 8);
  }
  return text;
}

}  // namespace FuzzSeeds
