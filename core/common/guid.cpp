// GUID text form, parsing, ordering and generation.
#include "common/guid.h"

#include <cstring>

#include "common/assert.h"
#include "common/random.h"

namespace Common {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

char* PutHex(char* out, uint32_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = HexDigits[value & 0xF];
    value >>= 4;
  }
  return out + digits;
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') {
    return ch - '0';
  }
  if (ch >= 'a' && ch <= 'f') {
    return ch - 'a' + 10;
  }
  if (ch >= 'A' && ch <= 'F') {
    return ch - 'A' + 10;
  }
  return -1;
}

// White space as formatted input skips it before a number (C locale).
bool IsScanSpace(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// Reads one field the way "%<width>X" scans it: white space, which the width
// does not count, then at most width characters: a sign, a "0x" or "0X" after
// a leading zero, and hexadecimal digits. A '-' negates the value modulo 2^32,
// as the unsigned conversion behind the scan does. The field fails when it
// holds neither a digit nor that leading zero; "0x" with no digit after it is
// the number 0, its 'x' consumed. Advances text only past what it read; never
// looks beyond the zero terminator, which is no character of a number.
bool ScanHex(const char*& text, int width, uint32_t& value) {
  const char* p = text;
  while (IsScanSpace(*p)) {
    ++p;
  }
  int left = width;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
    --left;
  }
  bool haveNumber = false;
  if (left > 0 && *p == '0') {
    haveNumber = true;
    ++p;
    --left;
    if (left > 0 && (*p == 'x' || *p == 'X')) {
      ++p;
      --left;
    }
  }
  uint32_t result = 0;
  for (; left > 0; --left, ++p) {
    const int digit = HexValue(*p);
    if (digit < 0) {
      break;
    }
    result = result << 4 | static_cast<uint32_t>(digit);
    haveNumber = true;
  }
  if (!haveNumber) {
    return false;
  }
  text = p;
  value = negative ? 0u - result : result;
  return true;
}

bool ScanLiteral(const char*& text, char ch) {
  if (*text != ch) {
    return false;
  }
  ++text;
  return true;
}

}  // namespace

void GuidTemplate<LittleEndian>::Format(char* buffer, const GuidTemplate& guid) {
  char* out = PutHex(buffer, guid.Data1, 8);
  *out++ = '-';
  out = PutHex(out, guid.Data2, 4);
  *out++ = '-';
  out = PutHex(out, guid.Data3, 4);
  *out++ = '-';
  out = PutHex(out, guid.Data4[0], 2);
  out = PutHex(out, guid.Data4[1], 2);
  *out++ = '-';
  for (int i = 2; i < 8; ++i) {
    out = PutHex(out, guid.Data4[i], 2);
  }
  *out = '\0';
}

char* GuidTemplate<LittleEndian>::ToString(char* buffer) const {
  if (buffer) {
    Format(buffer, *this);
  }
  return buffer;
}

std::string GuidTemplate<LittleEndian>::ToString() const {
  char buffer[TextLength + 1];
  Format(buffer, *this);
  return std::string(buffer, TextLength);
}

int GuidTemplate<LittleEndian>::FromString(const char* t) {
  TALVERN_ASSERT(t);
  if (!t) {
    return 0;
  }
  // Fields and the hyphen, if any, that must follow each of them.
  struct Field {
    int Width;
    char Next;
  };
  static constexpr Field Fields[11] = {{8, '-'}, {4, '-'}, {4, '-'}, {2, 0}, {2, '-'}, {2, 0},
                                       {2, 0},   {2, 0},   {2, 0},   {2, 0}, {2, 0}};
  uint32_t values[11];
  const char* p = t;
  for (int i = 0; i < 11; ++i) {
    if (!ScanHex(p, Fields[i].Width, values[i]) ||
        (Fields[i].Next && !ScanLiteral(p, Fields[i].Next))) {
      return 0;
    }
  }
  Data1 = values[0];
  Data2 = static_cast<uint16_t>(values[1]);
  Data3 = static_cast<uint16_t>(values[2]);
  for (int i = 0; i < 8; ++i) {
    Data4[i] = static_cast<uint8_t>(values[3 + i]);
  }
  return 1;
}

bool GuidTemplate<LittleEndian>::Generate(int mode) {
  if (mode != 0) {
    TALVERN_ASSERT(false);
    return false;
  }
  unsigned char bytes[sizeof(GuidTemplate)];
  if (!GetRandomBytes(bytes, sizeof bytes)) {
    return false;
  }
  GuidTemplate fresh;
  std::memcpy(&fresh, bytes, sizeof fresh);
  fresh.Data4[0] = static_cast<uint8_t>((fresh.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  fresh.Data3 = static_cast<uint16_t>((fresh.Data3 & 0x0FFF) | 0x4000);   // version 4
  *this = fresh;
  return true;
}

bool operator<(const GuidTemplate<LittleEndian>& left, const GuidTemplate<LittleEndian>& right) {
  if (left.Data1 != right.Data1) {
    return left.Data1 < right.Data1;
  }
  if (left.Data2 != right.Data2) {
    return left.Data2 < right.Data2;
  }
  if (left.Data3 != right.Data3) {
    return left.Data3 < right.Data3;
  }
  // Byte-wise comparison is the big-endian 64-bit comparison.
  return std::memcmp(left.Data4, right.Data4, sizeof left.Data4) < 0;
}

}  // namespace Common
