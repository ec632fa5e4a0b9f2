#pragma once

// Hexadecimal numbers as UTF-16 text, with the decorations of the system's
// messages.

#include <cstddef>
#include <cstdint>

// Hexadecimal format flags.
inline constexpr uint8_t HexTerminate = 0x04;   // write a zero unit after the text
inline constexpr uint8_t HexUpperDecor = 0x10;  // 'X' and 'H' instead of 'x' and 'h'
inline constexpr uint8_t HexPrefix = 0x20;      // "0x" before the digits
inline constexpr uint8_t HexSuffix = 0x40;      // '0' before and 'h' after the digits

// Write the digits (always upper case) with the decorations that the flags ask
// for into out, which holds at least 12 units. Return the number of units
// written, the terminator excluded.
size_t FormatHexByte(char16_t* out, uint8_t value, uint8_t flags);
size_t FormatHexWord(char16_t* out, uint16_t value, uint8_t flags);
size_t FormatHexDword(char16_t* out, uint32_t value, uint8_t flags);
