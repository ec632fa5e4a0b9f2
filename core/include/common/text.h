#pragma once

// The text type of the system.
//
// Text is kept as String, a string of 16-bit UTF-16 code units that may hold
// any unit values, unpaired surrogates included. Narrow strings appear only at
// system and wire boundaries (utf_conversion.h, unit_copy.h).

#include <string>

using String = std::u16string;
