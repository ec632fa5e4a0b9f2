#pragma once

// Numbers read from text: settings, protocol fields and environment values.

#include <cstddef>
#include <cstdint>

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
