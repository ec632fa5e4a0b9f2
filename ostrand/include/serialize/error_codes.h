#pragma once

// Codes of the errors of serialization (facility 0x9C). Only packet reading
// raises them; each is thrown as a Common::Error.

#include <cstdint>

namespace Serialization {

inline constexpr uint32_t SerializationFacility = 0x9C;

// No element for a descriptor (none left, none of that name, a positional
// mismatch), a descriptor that does not match the element being left, or a
// version or cursor stack that is out of step. Catalog message 766.
inline constexpr uint32_t ErrorMetadataInconsistent = 0x9C0002;
// An element entered or left while there is none to read (the packet did not
// load). Catalog message 771.
inline constexpr uint32_t ErrorMetaInfoNotFound = 0x9C0003;
// A value read while there is no element, or a Base64 value that does not
// decode. Its text is "SERIALIZER_ERROR_NO_DATA".
inline constexpr uint32_t ErrorNoData = 0x9C0004;

}  // namespace Serialization
