#pragma once

// The text type of the system and the conversions at its boundaries.
//
// Text is kept as String, a string of 16-bit UTF-16 code units that may hold
// any unit values, unpaired surrogates included. Narrow strings appear only at
// system and wire boundaries. Every function here is pure.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using String = std::u16string;

// Both directions replace `out` and stop at the first zero unit or byte, or
// when `count` is used up; all ones reads up to the zero. text may be null
// when count is 0.
//
// Never rejects anything: a surrogate pair becomes four bytes, and every other
// unit, an unpaired surrogate included, one to three bytes of its own value.
// Always returns true.
bool Utf16ToUtf8(std::string& out, const char16_t* text, size_t count = static_cast<size_t>(-1));
// True when the bytes were valid UTF-8. An over-long form, or a four-byte form
// beyond U+10FFFF, consumes its whole sequence and gives one U+FFFD; any other
// bad byte gives one U+FFFD for itself. So no caller that ignores the result
// can receive a unit that was not spelled in the bytes. Three-byte forms of
// surrogate values are kept (they are how Utf16ToUtf8 writes unpaired ones).
bool Utf8ToUtf16(String& out, const char* text, size_t count = static_cast<size_t>(-1));

// Convenience forms of the two above (a zero inside the view ends it too).
std::string Utf16ToUtf8(std::u16string_view text);
String Utf8ToUtf16(std::string_view text);
// The same for a pointer and a count, all ones reading up to the first zero.
std::string Utf16ToUtf8(const char16_t* text, size_t count = static_cast<size_t>(-1));
String Utf8ToUtf16(const char* text, size_t count = static_cast<size_t>(-1));

// The low 8 bits of each unit, zero-terminated; null for null. No conversion.
std::unique_ptr<char[]> NarrowCopy(const char16_t* text);
// Each byte zero-extended to one unit, zero-terminated; null for null.
std::unique_ptr<char16_t[]> AsciiToUtf16Array(const char* text);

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

// True when the whole zero-terminated text is one number of the radix (the low
// 8 bits of radix); with radix 10 a trailing 'h' or a leading "0x" selects 16.
// Spaces may stand before and after the number, letters of either case are
// digits, and a number too large for 64 bits fails. value is set to 0 first;
// after a failure it holds no meaningful number.
bool ParseNumber(uint64_t& value, const char16_t* text, uint32_t radix);
// Decimal conversion of the leading digits, cut to 32 bits (no number gives 0).
// Reads as strtoull in base 10 does (leading white space, a sign, all ones on
// overflow) but leaves errno unchanged.
void StrToU32(const char* text, uint32_t& value);
// Decimal conversion, as StrToU32 reads it, of at most the first 63 bytes; a
// zero byte within the count ends the text, and text may be null when count is
// 0. True when at least one digit was read; a number too large for 64 bits
// gives all ones.
bool ParseDecimal(const char* text, size_t count, uint64_t& value);

// Upper-cases in place with ICU's root locale, so name matching never depends
// on the process locale. False when the case mapping failed.
bool ToUpper(String& text);

// The part after the last '/', or the whole path when it has none.
String GetPathFileName(const String& path);
