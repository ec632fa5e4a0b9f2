#pragma once

// Byte formats are tested against bytes written out by hand; these join the
// pieces of such a buffer: Cat({{0x01}, S("name"), {0x00, 'A'}, ...}), and
// show one as hexadecimal text for a failure message.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace Testing {

using Bytes = std::vector<uint8_t>;

// The pieces joined in order.
inline Bytes Cat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) {
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

// The characters of a text, without a terminator.
inline Bytes S(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The bytes as two lower-case hexadecimal digits each, separated by single
// spaces: "02 00 06 00"; empty for no bytes.
inline std::string Hex(const Bytes& bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : bytes) {
    if (!text.empty()) {
      text += ' ';
    }
    text += Digits[byte >> 4];
    text += Digits[byte & 0x0F];
  }
  return text;
}

}  // namespace Testing
