#pragma once

// Byte formats are tested against bytes written out by hand; these join the
// pieces of such a buffer: Cat({{0x01}, S("name"), {0x00, 'A'}, ...}).

#include <cstdint>
#include <initializer_list>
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

}  // namespace Testing
