#pragma once

// The size of one record of the extended-attributes chunk: a 16-bit name
// length (the name's bytes and its zero byte), a 64-bit value length, the
// name with its zero byte, then the value.

#include <cstdint>
#include <optional>

inline constexpr uint64_t XattrRecordHeaderSize = 11;
// The longest name whose length with its zero byte fits the 16-bit field.
inline constexpr uint64_t LongestXattrName = 0xFFFE;

// The record's size for a name of nameLength bytes (without its zero byte)
// and a value of valueLength bytes; nullopt when the name does not fit the
// record or the size does not fit 64 bits.
inline std::optional<uint64_t> XattrRecordSize(uint64_t nameLength, uint64_t valueLength) {
  if (nameLength > LongestXattrName) {
    return std::nullopt;
  }
  const uint64_t header = XattrRecordHeaderSize + nameLength;
  if (valueLength > UINT64_MAX - header) {
    return std::nullopt;
  }
  return header + valueLength;
}
