#pragma once

// The bytes an XML name is made of, as the text reader reads names and the
// text writer checks them: the writer refuses exactly what the reader would
// not read back.

#include <cstdint>
#include <string_view>

constexpr bool IsXmlNameStart(uint8_t byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || byte == '_' || byte == ':';
}

constexpr bool IsXmlNameByte(uint8_t byte) {
  return IsXmlNameStart(byte) || (byte >= '0' && byte <= '9') || byte == '.' || byte == '-';
}

// A name start followed by name bytes; no byte above 127.
constexpr bool IsXmlName(std::string_view name) {
  if (name.empty() || !IsXmlNameStart(static_cast<uint8_t>(name.front()))) {
    return false;
  }
  for (const char byte : name.substr(1)) {
    if (!IsXmlNameByte(static_cast<uint8_t>(byte))) {
      return false;
    }
  }
  return true;
}
