// Byte-for-unit copies between narrow text and UTF-16.

#include <cstring>
#include <string>

#include "common/unit_copy.h"

// Keeps the low byte of each unit, so U+0141 becomes 0x41 and U+0100 a zero that ends the text
// early. Null gives null.
std::unique_ptr<char[]> NarrowCopy(const char16_t* text) {
  if (!text) {
    return nullptr;
  }
  const size_t length = std::char_traits<char16_t>::length(text);
  auto copy = std::make_unique_for_overwrite<char[]>(length + 1);
  for (size_t i = 0; i < length; ++i) {
    copy[i] = static_cast<char>(text[i] & 0xFF);
  }
  copy[length] = 0;
  return copy;
}

std::unique_ptr<char16_t[]> AsciiToUtf16Array(const char* text) {
  if (!text) {
    return nullptr;
  }
  const size_t length = std::strlen(text);
  auto copy = std::make_unique_for_overwrite<char16_t[]>(length + 1);
  for (size_t i = 0; i < length; ++i) {
    // Without the cast a signed char would be sign-extended: 0xE9 must become 0x00E9, not 0xFFE9.
    copy[i] = static_cast<unsigned char>(text[i]);
  }
  copy[length] = 0;
  return copy;
}
