#pragma once

// Codes of the errors of the settings registry (facility 0xBE), each with the
// catalog text that goes with it. Errors of the file layer pass through
// unchanged where a file or directory operation fails.

#include <cstdint>

namespace Common {

inline constexpr uint32_t RegistryFacility = 0xBE;

// Creating or deleting entries of the fixed upper levels; a value directly
// in a directory of key files.
inline constexpr uint32_t RegistryErrorNotSupported = 0xBE0060;
// An unknown root handle, or no root directory.
inline constexpr uint32_t RegistryErrorInvalidInitializer = 0xBE0061;
// A value deleted meanwhile, or a stored text that does not convert.
inline constexpr uint32_t RegistryErrorReadValue = 0xBE0062;
// A stored type name outside the six.
inline constexpr uint32_t RegistryErrorInvalidType = 0xBE0063;
// Creating or opening below a key that was deleted.
inline constexpr uint32_t RegistryErrorDeletedItem = 0xBE0064;
// Opening an entry whose node was already deleted.
inline constexpr uint32_t RegistryErrorDeletedEntry = 0xBE0065;
inline constexpr uint32_t RegistryErrorCreateDirectory = 0xBE0066;
inline constexpr uint32_t RegistryErrorRemoveTag = 0xBE0068;
// Carries the parameter "Key": the path passed to the failing call.
inline constexpr uint32_t RegistryErrorSubkeyNotFound = 0xBE0081;
// Carries the parameter "Value": the name passed to the failing call.
inline constexpr uint32_t RegistryErrorValueNotFound = 0xBE0082;
inline constexpr uint32_t RegistryErrorTypeMismatch = 0xBE0083;

}  // namespace Common
