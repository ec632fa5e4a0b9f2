#pragma once

// The 16-byte identifier of conversations, jobs, single-sign-on tickets and
// parameter keys, with its text form.
//
// Text form: "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", 36
// upper-case hexadecimal characters in five groups, without braces, e.g.
// "6B29FC40-CA47-4067-B31D-00DD010662DA". A value is plain data: copy it
// freely; concurrent reads are safe.

#include <cstdint>
#include <string>

namespace Common {

// The byte order tag of the only layout in use: every field in the machine's
// little-endian order.
struct LittleEndian {};

template <typename ByteOrder>
struct GuidTemplate;

template <>
struct GuidTemplate<LittleEndian> {
  // Length of the text form, without the terminating zero.
  static constexpr size_t TextLength = 36;

  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  // Writes the text form and a terminating zero into buffer, which holds at
  // least TextLength + 1 bytes.
  static void Format(char* buffer, const GuidTemplate& guid);

  // Writes the text form into buffer as Format does and returns buffer; a
  // null buffer writes nothing and gives null.
  char* ToString(char* buffer) const;
  std::string ToString() const;

  // Parses a zero-terminated text as sscanf reads it with the text form's
  // format, reading nothing past its terminator. Each of the eleven fields
  // may be preceded by white space (the C locale's), which its width does not
  // count, and then takes at most its width in characters: an optional sign,
  // an optional "0x" or "0X" after a leading zero, and hexadecimal digits of
  // either case. A field needs a digit or that leading zero ("0x" alone is 0);
  // '-' negates it modulo 2^32 before it is cut to its size. The hyphens must
  // stand right after their fields; anything after the last field is
  // ignored. Returns 1 and stores the value only when all eleven fields were
  // read; otherwise returns 0 and leaves the GUID unchanged. A null text
  // asserts "t" and returns 0.
  int FromString(const char* text);

  // Mode 0: makes this a random (version 4, RFC 4122 variant) GUID and
  // returns true. Returns false, with the GUID unchanged, when no random
  // bytes can be had (already reported as an assertion) or for any other
  // mode (which asserts "false").
  bool Generate(int mode);

  friend bool operator==(const GuidTemplate&, const GuidTemplate&) = default;
  // By Data1, then Data2, then Data3, then Data4 read as one big-endian
  // unsigned 64-bit number, that is byte by byte. Ordered maps and sets of
  // GUIDs iterate in this order.
  friend bool operator<(const GuidTemplate& left, const GuidTemplate& right);
};

static_assert(sizeof(GuidTemplate<LittleEndian>) == 16);

using Guid = GuidTemplate<LittleEndian>;

}  // namespace Common
