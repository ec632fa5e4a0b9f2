#pragma once

// File names between the system's UTF-16 text and the native bytes that the
// operating system takes, in the charset of the process's locale as ICU
// determines it (one converter for both directions and the whole process).
//
// Every native name survives the trip to UTF-16 and back byte for byte,
// also one the charset cannot decode: the private-use units U+F880..U+F8FF
// each stand for one native byte, U+F800 + b for byte b. Decoding gives
// such a unit for every byte of 0x80 or more that the charset cannot
// decode. It also spells byte by byte the bytes that decode together into
// a character of that range (in UTF-8 the bytes EF A2 80 to EF A3 BF), so
// that no unit of the range is ever ambiguous, and, in charsets other than
// UTF-8, the bytes that decode together into characters the charset
// encodes as other bytes or not at all (in Shift_JIS ED 82 and FA 9E both
// decode to U+58B2, which encodes as FA 9E: ED 82 becomes U+F8ED U+F882).
// In such spelled bytes a byte below 0x80 stays the character it is in
// ASCII, as every charset encodes it (Shift_JIS EE 50 is U+F8EE "P").
// Encoding turns each unit of the range back into its byte, and accepts a
// name that holds such units only when its bytes decode into that same
// name: the units U+F8C3 U+F8A9, which would spell "é" in UTF-8, are
// refused. So every name that encoding accepts comes back from decoding
// unchanged.
//
// Conversions through the converter run one at a time for the whole
// process. A pure ASCII name is encoded without the converter and without
// a lock as long as no conversion has needed the converter. Nothing throws
// but std::bad_alloc.

#include <optional>
#include <string>

#include "common/text.h"

// The native bytes of the zero-terminated name (null counts as empty): an
// empty string for an empty name, and nullopt for a name that cannot be
// expressed: a character the charset cannot encode, an unpaired surrogate,
// private units that do not decode back into themselves, a name that would
// give no bytes, or a converter that ICU cannot open. A caller that opens
// or creates by name reports nullopt as 0x40007 "Error occurred while
// opening the file.": an empty native name would name the directory itself.
std::optional<std::string> FileNameToNative(const char16_t* name);

// The UTF-16 form of the zero-terminated native name (null counts as
// empty). Decoding never fails on the content of a name; an empty result
// for a non-empty name means that ICU failed (its converter could not be
// opened).
String FileNameFromNative(const char* name);
