#pragma once

// The little-endian fields of the chunk payloads, stored and read byte by
// byte so that neither alignment nor the machine's byte order matters.

#include <cstddef>
#include <cstdint>

// Stores the width low bytes of value at at, lowest first.
inline void StoreLittleEndian(uint8_t* at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The width bytes at at, lowest first (width at most 8).
inline uint64_t LoadLittleEndian(const uint8_t* at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint64_t>(at[i]) << (8 * i);
  }
  return value;
}
