#pragma once

// Lays out the serialized form of errors field by field, so that tests can
// compare our writer and reader with bytes written out by hand. Each function
// appends exactly the bytes of its field.

#include <cstdint>
#include <string_view>
#include <vector>

namespace Testing::ErrorBytes {

using Bytes = std::vector<uint8_t>;

inline void PutU32(Bytes& b, uint32_t value) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline void PutU64(Bytes& b, uint64_t value) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// The bytes of text and one zero byte.
inline void PutZ(Bytes& b, std::string_view text) {
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
}
// Code, location id and the UTF-8 text with its zero byte.
inline void PutNodeHead(Bytes& b, uint32_t code, uint64_t locationId, std::string_view utf8Text) {
  PutU32(b, code);
  PutU64(b, locationId);
  PutZ(b, utf8Text);
}
// A parameter of type 'A' or 'W': name, zero, type byte, text, zero.
inline void PutText(Bytes& b, std::string_view name, char type, std::string_view value) {
  PutZ(b, name);
  b.push_back(static_cast<uint8_t>(type));
  PutZ(b, value);
}
inline void PutAnsi(Bytes& b, std::string_view name, std::string_view value) {
  PutText(b, name, 'A', value);
}
inline void PutWide(Bytes& b, std::string_view name, std::string_view utf8Value) {
  PutText(b, name, 'W', utf8Value);
}
inline void PutNumber(Bytes& b, std::string_view name, uint64_t value) {
  PutZ(b, name);
  b.push_back('N');
  PutU64(b, value);
}
// The empty name that ends a node.
inline void PutEnd(Bytes& b) { b.push_back(0); }

}  // namespace Testing::ErrorBytes
