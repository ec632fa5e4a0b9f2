// The text forms of the six value types.
#include "value_text.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "common/base64.h"
#include "common/number_parsing.h"
#include "common/registry/registry_errors.h"
#include "common/unit_copy.h"
#include "registry_error.h"

namespace Common::Registry {

namespace {

constexpr char16_t Quote = u'"';
constexpr char16_t LineFeed = u'\n';
constexpr char16_t TypedBinarySeparator = u';';
// The type tag's digits stand before the separator.
constexpr size_t TypedBinaryTagDigits = 8;

// The type names, indexed by the alternative of RegistryValue.
constexpr const char16_t* TypeNames[] = {
    u"TString", u"TMultiString", u"Tdword", u"Tqword", u"TBinaryValue", u"TTypedBinaryValue",
};
static_assert(std::size(TypeNames) == std::variant_size_v<RegistryValue>);

template <typename Number>
void AppendDecimal(Number number, String& text) {
  char digits[std::numeric_limits<Number>::digits10 + 1];
  const std::to_chars_result end = std::to_chars(std::begin(digits), std::end(digits), number);
  text.append(digits, end.ptr);
}

void AppendBase64(const std::vector<uint8_t>& bytes, String& text) {
  const size_t start = text.size();
  text.resize(start + Base64EncodedLength(bytes.size()));
  Base64Encode(text.data() + start, bytes.data(), bytes.data() + bytes.size(), Base64Alphabet);
}

void AppendTextForm(const RegistryValue& value, String& text) {
  switch (value.index()) {
    case 0:
      text += std::get<0>(value);
      break;
    case 1: {
      const std::vector<String>& strings = std::get<1>(value);
      for (size_t i = 0; i < strings.size(); ++i) {
        if (i != 0) {
          text += LineFeed;
        }
        text += strings[i];
      }
      break;
    }
    case 2:
      AppendDecimal(std::get<2>(value), text);
      break;
    case 3:
      AppendDecimal(std::get<3>(value), text);
      break;
    case 4:
      AppendBase64(std::get<4>(value), text);
      break;
    case 5: {
      const TypedBinaryValue& typed = std::get<5>(value);
      constexpr char HexDigits[] = "0123456789ABCDEF";
      for (size_t shift = 32; shift != 0; shift -= 4) {
        text += static_cast<char16_t>(HexDigits[(typed.Type >> (shift - 4)) & 0xF]);
      }
      text += TypedBinarySeparator;
      AppendBase64(typed.Bytes, text);
      break;
    }
  }
}

// The units strictly between the first and the last quotation mark when
// there are two at different positions; otherwise the whole text, so that a
// text written by hand without quotes still reads.
String Unquote(const String& stored) {
  const size_t first = stored.find(Quote);
  const size_t last = stored.rfind(Quote);
  if (first == String::npos || first == last) {
    return stored;
  }
  return stored.substr(first + 1, last - first - 1);
}

std::vector<String> SplitLines(const String& text) {
  std::vector<String> strings;
  size_t start = 0;
  for (size_t lineFeed = text.find(LineFeed); lineFeed != String::npos;
       lineFeed = text.find(LineFeed, start)) {
    strings.emplace_back(text, start, lineFeed - start);
    start = lineFeed + 1;
  }
  // A final line feed ends the last string; an empty text is one empty string.
  if (start < text.size() || text.empty()) {
    strings.emplace_back(text, start);
  }
  return strings;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads an unsigned decimal number of the width of Number into converted:
// white space may lead, then digits only up to the end, at least one, no
// sign and no overflow. The C locale's rules, whatever the process locale is.
template <typename Number>
bool ParseUnsignedDecimal(const String& text, RegistryValue& converted) {
  const std::unique_ptr<char[]> narrow = NarrowCopy(text.c_str());
  const char* begin = narrow.get();
  // A zero unit inside the text would end the narrow copy early.
  const char* end = begin + std::strlen(begin);
  if (static_cast<size_t>(end - begin) != text.size()) {
    return false;
  }
  while (begin != end && IsSpace(*begin)) {
    ++begin;
  }
  if (begin == end || *begin < '0' || *begin > '9') {
    return false;
  }
  Number number = 0;
  const std::from_chars_result result = std::from_chars(begin, end, number);
  if (result.ec != std::errc() || result.ptr != end) {
    return false;
  }
  converted = number;
  return true;
}

bool ParseTypedBinary(const String& text, TypedBinaryValue& typed) {
  if (text.empty() || text.find(TypedBinarySeparator) != TypedBinaryTagDigits) {
    return false;
  }
  char16_t digits[TypedBinaryTagDigits + 1] = {};
  text.copy(digits, TypedBinaryTagDigits);
  // The tag is these eight units, not a shorter text cut by a zero unit.
  for (size_t i = 0; i < TypedBinaryTagDigits; ++i) {
    if (digits[i] == 0) {
      return false;
    }
  }
  uint64_t tag = 0;
  if (!ParseNumber(tag, digits, 16) || tag > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  typed.Type = static_cast<uint32_t>(tag);
  return Base64Decode(text.substr(TypedBinaryTagDigits + 1), typed.Bytes);
}

// The text converted by the type of alternative index; false when refused.
bool Convert(size_t index, const String& text, RegistryValue& converted) {
  switch (index) {
    case 0:
      converted = text;
      return true;
    case 1:
      converted = SplitLines(text);
      return true;
    case 2:
      return ParseUnsignedDecimal<uint32_t>(text, converted);
    case 3:
      return ParseUnsignedDecimal<uint64_t>(text, converted);
    case 4: {
      std::vector<uint8_t> bytes;
      if (!Base64Decode(text, bytes)) {
        return false;
      }
      converted = std::move(bytes);
      return true;
    }
    default: {
      TypedBinaryValue typed;
      if (!ParseTypedBinary(text, typed)) {
        return false;
      }
      converted = std::move(typed);
      return true;
    }
  }
}

}  // namespace

void FormatRegistryValue(const RegistryValue& value, String& typeName, String& quotedText) {
  typeName = TypeNames[value.index()];
  String text(1, Quote);
  AppendTextForm(value, text);
  text += Quote;
  quotedText = std::move(text);
}

Error ParseRegistryValue(const String& typeName, const String& storedText, RegistryValue& value) {
  size_t index = 0;
  while (index < std::size(TypeNames) && typeName != TypeNames[index]) {
    ++index;
  }
  if (index == std::size(TypeNames)) {
    return MakeRegistryError(RegistryErrorInvalidType, TALVERN_LOCATION);
  }
  RegistryValue converted;
  if (!Convert(index, Unquote(storedText), converted)) {
    return MakeRegistryError(RegistryErrorReadValue, TALVERN_LOCATION);
  }
  value = std::move(converted);
  return Error();
}

}  // namespace Common::Registry
