// The small String helpers: byte-for-unit copies, upper-casing and the file
// name of a path.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstring>
#include <limits>

#include "common/text.h"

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
    copy[i] = static_cast<unsigned char>(text[i]);
  }
  copy[length] = 0;
  return copy;
}

bool ToUpper(String& text) {
  // ICU counts in 32 bits; a longer text cannot be mapped at all.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  // The alias reads the String in place; toUpper copies before it writes.
  icu::UnicodeString mapped(false, text.data(), static_cast<int32_t>(text.size()));
  // The root locale, not the process default: under a Turkish default 'i'
  // would become U+0130 and names that match elsewhere would stop matching.
  mapped.toUpper(icu::Locale::getRoot());
  if (mapped.isBogus()) {
    return false;
  }
  text.assign(mapped.getBuffer(), static_cast<size_t>(mapped.length()));
  return true;
}

String GetPathFileName(const String& path) {
  const size_t slash = path.rfind(u'/');
  return slash == String::npos ? path : path.substr(slash + 1);
}
