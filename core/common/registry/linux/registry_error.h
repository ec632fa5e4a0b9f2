#pragma once

// The errors of the registry, each with the catalog text of its code. The
// key kind names the key path passed to the failing call (parameter "Key"),
// the value kind the value name (parameter "Value"); both answer "$module"
// like every stock kind and copy the name into the node. Building an error
// never throws; when no node can be allocated the out-of-memory error comes
// back instead.

#include <cstdint>

#include "common/error.h"
#include "common/text.h"

namespace Common::Registry {

// The catalog text of a registry code (registry_errors.h); null for any
// other code.
const char16_t* RegistryErrorText(uint32_t code) noexcept;

// An error without parameter.
Error MakeRegistryError(uint32_t code, ErrorLocation location) noexcept;
// An error of the value kind.
Error MakeRegistryError(uint32_t code, const String& valueName, ErrorLocation location) noexcept;
// An error of the key kind.
Error MakeRegistryKeyError(uint32_t code, const String& keyPath, ErrorLocation location) noexcept;

}  // namespace Common::Registry
