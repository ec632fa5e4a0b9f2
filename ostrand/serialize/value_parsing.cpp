#include "value_parsing.h"

#include <locale.h>

#include <cstdlib>
#include <new>

#include "common/errno_keeper.h"

namespace Serialization {

namespace {

// The C locale, made once and kept for the process: the _l conversions take
// it in place of the process locale, which a host may have set to anything.
locale_t CLocale() {
  static const locale_t locale = [] {
    const locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0)) {
      throw std::bad_alloc();  // the only way newlocale fails for "C"
    }
    return made;
  }();
  return locale;
}

}  // namespace

std::string NarrowText(const String& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (const char16_t unit : text) {
    const char byte = static_cast<char>(unit & 0xFF);
    if (byte == 0) {
      break;
    }
    narrow.push_back(byte);
  }
  return narrow;
}

uint64_t ParseUnsigned(const std::string& text) {
  const locale_t locale = CLocale();
  const Common::ErrnoKeeper keeper;
  return strtoull_l(text.c_str(), nullptr, 10, locale);
}

int64_t ParseSigned(const std::string& text) {
  const locale_t locale = CLocale();
  const Common::ErrnoKeeper keeper;
  return strtoll_l(text.c_str(), nullptr, 10, locale);
}

bool ParseDouble(const std::string& text, double& value) {
  const locale_t locale = CLocale();
  const Common::ErrnoKeeper keeper;
  char* end = nullptr;
  const double parsed = strtod_l(text.c_str(), &end, locale);
  if (end == text.c_str()) {
    return false;
  }
  value = parsed;
  return true;
}

}  // namespace Serialization
