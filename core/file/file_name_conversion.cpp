// File names between UTF-16 and the native charset.
#include "file/file_name_conversion.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "file_name_converter.h"

namespace {

bool IsPrivateUnit(char16_t unit) { return unit >= 0xF880 && unit <= 0xF8FF; }

// ICU counts in int32_t; longer names are refused before anything is sized.
constexpr size_t MaxNameLength = std::numeric_limits<int32_t>::max() / 8;

// Appends the encoding of run; false when the charset cannot represent one
// of its characters or ICU fails.
bool AppendEncoded(UConverter* converter, std::u16string_view run, std::string& native) {
  if (run.empty()) {
    return true;
  }
  const int32_t capacity =
      UCNV_GET_MAX_BYTES_FOR_STRING(static_cast<int32_t>(run.size()), ucnv_getMaxCharSize(converter));
  const size_t start = native.size();
  native.resize(start + static_cast<size_t>(capacity));
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucnv_fromUChars(converter, native.data() + start, capacity, run.data(),
                                         static_cast<int32_t>(run.size()), &status);
  if (U_FAILURE(status)) {
    return false;
  }
  native.resize(start + static_cast<size_t>(length));
  return true;
}

// Decodes bytes in one pass, with the source offset of every unit; false
// when ICU fails.
bool DecodeWithOffsets(UConverter* converter, std::string_view bytes, String& units,
                       std::vector<int32_t>& offsets) {
  // Enough for UTF-8 and the common charsets; a charset that gives more
  // units per byte has the pass made again in more room.
  size_t capacity = bytes.size() + 16;
  for (;;) {
    units.resize(capacity);
    offsets.resize(capacity);
    ucnv_resetToUnicode(converter);
    char16_t* target = units.data();
    const char* source = bytes.data();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(converter, &target, units.data() + capacity, &source,
                   bytes.data() + bytes.size(), offsets.data(), true, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && capacity <= MaxNameLength) {
      capacity *= 2;
      continue;
    }
    if (U_FAILURE(status)) {
      return false;
    }
    units.resize(static_cast<size_t>(target - units.data()));
    offsets.resize(units.size());
    return true;
  }
}

// Appends the bytes of units as the names are encoded: each private unit is
// its byte, the runs between them go through the converter. False when the
// charset cannot represent a character or ICU fails.
bool Encode(UConverter* converter, std::u16string_view units, std::string& native) {
  size_t runStart = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    if (IsPrivateUnit(units[i])) {
      if (!AppendEncoded(converter, units.substr(runStart, i - runStart), native)) {
        return false;
      }
      native += static_cast<char>(units[i] - 0xF800);
      runStart = i + 1;
    }
  }
  return AppendEncoded(converter, units.substr(runStart), native);
}

// Whether units encode to exactly bytes; scratch is reused between calls.
bool EncodesTo(UConverter* converter, std::u16string_view units, std::string_view bytes,
               std::string& scratch) {
  scratch.clear();
  return Encode(converter, units, scratch) && scratch == bytes;
}

// Units that came from the same source bytes share an offset. A group that
// holds a private unit, or (when checkEncoding) whose units do not encode
// back to exactly its own bytes, is spelled as the callback spells
// undecodable bytes, one unit per source byte: the callback's own groups
// stay as they are, a decoded character of the private range becomes the
// units of its bytes, and so does a character that the charset encodes as
// other bytes or not at all. A byte below 0x80 in such a group stays its
// own unit, which every charset encodes as that byte.
String SpellGroups(UConverter* converter, std::string_view bytes, const String& units,
                   const std::vector<int32_t>& offsets, bool checkEncoding) {
  String spelled;
  spelled.reserve(units.size());
  std::string scratch;
  // Source bytes before this are spelled already; with it no byte is
  // spelled twice, whatever offsets ICU reports.
  int64_t spelledTo = 0;
  for (size_t first = 0; first < units.size();) {
    size_t next = first + 1;
    while (next < units.size() && offsets[next] == offsets[first]) {
      ++next;
    }
    const int64_t begin = offsets[first];
    const int64_t end = next < units.size() ? offsets[next] : static_cast<int64_t>(bytes.size());
    const std::u16string_view group = std::u16string_view(units).substr(first, next - first);
    std::string_view source;
    bool spell = false;
    if (begin >= spelledTo && end > begin && end <= static_cast<int64_t>(bytes.size())) {
      source = bytes.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
      spell = std::any_of(group.begin(), group.end(), IsPrivateUnit) ||
              (checkEncoding && !EncodesTo(converter, group, source, scratch));
    }
    if (spell) {
      for (char byte : source) {
        spelled += FileNameConverter::UndecodableByteUnit(static_cast<uint8_t>(byte));
      }
      spelledTo = end;
    } else {
      spelled.append(group);
    }
    first = next;
  }
  return spelled;
}

// False when ICU fails.
bool Decode(UConverter* converter, std::string_view bytes, String& name) {
  if (bytes.size() > MaxNameLength) {
    return false;
  }
  std::vector<int32_t> offsets;
  if (!DecodeWithOffsets(converter, bytes, name, offsets)) {
    return false;
  }
  // UTF-8 encodes every character it decodes as the same bytes. In other
  // charsets some byte groups decode to a character whose encoding differs
  // (in Shift_JIS ED 82 and FA 9E both decode to U+58B2) or does not exist;
  // one encoding of the whole name finds whether any group needs a look.
  std::string scratch;
  const bool checkEncoding =
      ucnv_getType(converter) != UCNV_UTF8 && !EncodesTo(converter, name, bytes, scratch);
  if (checkEncoding || std::any_of(name.begin(), name.end(), IsPrivateUnit)) {
    name = SpellGroups(converter, bytes, name, offsets, checkEncoding);
  }
  return true;
}

}  // namespace

std::optional<std::string> FileNameToNative(const char16_t* name) {
  const std::u16string_view units = name == nullptr ? std::u16string_view() : name;
  if (units.empty()) {
    return std::string();
  }
  if (units.size() > MaxNameLength) {
    return std::nullopt;
  }
  // Every charset spells ASCII as ASCII, so until the converter is needed
  // for anything else, such names need neither it nor its lock.
  if (!FileNameConverter::IsOpen() &&
      std::all_of(units.begin(), units.end(), [](char16_t unit) { return unit < 0x80; })) {
    return std::string(units.begin(), units.end());
  }

  FileNameConverter::Access access;
  UConverter* converter = access.Get();
  if (converter == nullptr) {
    return std::nullopt;
  }
  std::string native;
  native.reserve(units.size());
  if (!Encode(converter, units, native) || native.empty()) {
    return std::nullopt;
  }
  // The bytes of private units may join their neighbours into characters;
  // such a name would come back as another name, so it is refused.
  if (std::any_of(units.begin(), units.end(), IsPrivateUnit)) {
    String decoded;
    if (!Decode(converter, native, decoded) || decoded != units) {
      return std::nullopt;
    }
  }
  return native;
}

String FileNameFromNative(const char* name) {
  const std::string_view bytes = name == nullptr ? std::string_view() : name;
  if (bytes.empty()) {
    return String();
  }
  FileNameConverter::Access access;
  UConverter* converter = access.Get();
  String decoded;
  if (converter == nullptr || !Decode(converter, bytes, decoded)) {
    return String();
  }
  return decoded;
}
