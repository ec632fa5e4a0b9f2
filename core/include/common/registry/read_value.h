#pragma once

// Typed reads of single settings, as the upper layers make them.

#include <cstdint>

#include "common/error.h"
#include "common/text.h"

namespace Common {

// Reads a text setting: RegistryReadValueFromPath's error unchanged when
// that fails, 0xBE0083 "The specified registry value type is mismatched."
// for a value of another type; text is changed only on success.
Error RegistryReadValue(uint32_t root, const String& path, const String& valueName, String& text,
                        uint8_t flags = 0);

}  // namespace Common
