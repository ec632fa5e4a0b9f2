#pragma once

// Base64 of RFC 4648 (standard alphabet, "=" padding), with a strict decoder
// for text held in UTF-16 units.
//
// The decoder skips the white space units tab, line feed, carriage return
// and space wherever they stand, requires padding on a final partial group,
// allows nothing but white space after the padding and refuses every other
// unit, every unit above 127 included. Both directions run in one pass over
// their input, write into memory the caller sized from the input length,
// and allocate nothing of their own. Nothing here throws, except
// Base64Decode when the vector cannot grow (std::bad_alloc).

#include <array>
#include <cstdint>
#include <vector>

#include "common/text.h"

namespace Common {

// The encoding alphabet, for Base64Encode.
inline constexpr char Base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Classes of a unit in the decode table, above every sextet value.
inline constexpr uint8_t Base64Invalid = 0x40;
inline constexpr uint8_t Base64WhiteSpace = 0x41;
inline constexpr uint8_t Base64Padding = 0x42;

// Indexed by a unit below 128: the sextet value of an alphabet character,
// or one of the classes above.
using Base64Table = std::array<uint8_t, 128>;
extern const Base64Table Base64DecodeTable;

// Room that Base64DecodeCore may fill for units input units.
constexpr uint64_t Base64DecodedCapacity(uint64_t units) { return (units * 3 + 6) / 4; }
// Units that Base64Encode writes for bytes input bytes.
constexpr uint64_t Base64EncodedLength(uint64_t bytes) { return 4 * ((bytes + 2) / 3); }

// Decodes the units in [begin, end) into output, which holds at least
// Base64DecodedCapacity(end - begin) bytes. Returns one past the last byte
// written, or null when the text is refused (output then holds no meaning).
// An empty range gives output itself.
uint8_t* Base64DecodeCore(uint8_t* output, const char16_t* begin, const char16_t* end,
                          const Base64Table& table);

// Decodes the whole text into bytes: true on success, false when the text is
// refused (bytes then holds no meaning).
bool Base64Decode(const String& text, std::vector<uint8_t>& bytes);

// Writes the Base64 form of the bytes in [begin, end) into output, which
// holds at least Base64EncodedLength(end - begin) units, with the characters
// of the 64-character alphabet widened to 16 bits. Returns one past the last
// unit written.
char16_t* Base64Encode(char16_t* output, const uint8_t* begin, const uint8_t* end,
                       const char* alphabet);
// The same characters as narrow bytes, for output that is already narrow
// text (the bytes of a packet).
char* Base64Encode(char* output, const uint8_t* begin, const uint8_t* end, const char* alphabet);

}  // namespace Common
