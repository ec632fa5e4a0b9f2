#pragma once

// The six value types as key files store them: a type name in the "type"
// attribute and a text form enclosed in quotation marks as the element's
// text.

#include "common/error.h"
#include "common/registry/registry_value.h"
#include "common/text.h"

namespace Common::Registry {

// The type name of the value's alternative and its quoted text form.
void FormatRegistryValue(const RegistryValue& value, String& typeName, String& quotedText);

// Converts a stored text (quoted or not) by its type name. 0xBE0063 for an
// unknown type name, 0xBE0062 for a text that does not convert; value is
// replaced only on success.
Error ParseRegistryValue(const String& typeName, const String& storedText, RegistryValue& value);

}  // namespace Common::Registry
