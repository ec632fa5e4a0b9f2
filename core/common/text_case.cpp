// Upper-casing of names with a fixed locale.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <limits>

#include "common/text_case.h"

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
