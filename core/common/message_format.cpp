// Placeholder formatting of catalog texts: "{0}", "{1}", ... replaced by the
// arguments of that index.
#include <string>
#include <vector>

#include "common/catalog.h"

namespace {

// At most this many digits of an index are read; the placeholder still spans
// all of them.
constexpr size_t MaxIndexDigits = 63;

template <typename Char>
bool IsAsciiDigit(Char c) {
  return c >= Char('0') && c <= Char('9');
}

// Scans the template once, left to right, and copies it to the result with
// each placeholder replaced. Inserted arguments go to the result only, so
// they are never scanned. The first placeholder whose index has no argument
// ends the work: it and the rest of the template are copied as they are.
template <typename Char>
std::basic_string<Char> Format(const std::basic_string<Char>& text,
                               const std::vector<std::basic_string<Char>>& arguments) {
  std::basic_string<Char> result;
  result.reserve(text.size());
  size_t copied = 0;  // template text before this is in the result
  size_t search = 0;
  while (true) {
    size_t open = text.find(Char('{'), search);
    if (open == std::basic_string<Char>::npos) {
      break;
    }
    size_t digitsBegin = open + 1;
    if (digitsBegin >= text.size() || !IsAsciiDigit(text[digitsBegin])) {
      search = open + 1;
      continue;
    }
    size_t digitsEnd = digitsBegin;
    // Unsigned arithmetic wraps, which keeps the low 32 bits of the
    // decimal value exact however many digits are read.
    uint64_t value = 0;
    while (digitsEnd < text.size() && IsAsciiDigit(text[digitsEnd])) {
      if (digitsEnd - digitsBegin < MaxIndexDigits) {
        value = value * 10 + static_cast<uint64_t>(text[digitsEnd] - Char('0'));
      }
      ++digitsEnd;
    }
    if (digitsEnd >= text.size() || text[digitsEnd] != Char('}')) {
      search = digitsEnd;
      continue;
    }
    auto index = static_cast<uint32_t>(value);
    if (index >= arguments.size()) {
      break;
    }
    result.append(text, copied, open - copied);
    result.append(arguments[index]);
    copied = digitsEnd + 1;
    search = copied;
  }
  result.append(text, copied, std::basic_string<Char>::npos);
  return result;
}

}  // namespace

String FormatMessage(const String& text, const std::vector<String>& arguments) {
  return Format(text, arguments);
}

std::string FormatMessageA(const std::string& text, const std::vector<std::string>& arguments) {
  return Format(text, arguments);
}
