#pragma once

// Conversions between String and UTF-8 at the system's boundaries. Every
// function here is pure.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.h"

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
