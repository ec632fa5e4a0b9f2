#pragma once

// The deserializer that reads XML packets: any document that the XML loader
// reads (text with or without byte-order mark and declaration, or binary
// XML), whatever its root element is called.

#include <cstdint>
#include <memory>

#include "serialize/deserializer.h"

namespace Serialization {

// Loads the packet from the size bytes at bytes (null only with size 0),
// which are read only here: the caller may release them when this returns.
// Never throws for bad bytes: a packet that does not load is reported as an
// assertion, and every later read of it fails (see deserializer.h). Running
// out of memory throws std::bad_alloc. initialVersion is the version of the
// root level.
std::unique_ptr<Deserializer> CreateXMLPacketDeserializer(const uint8_t* bytes, uint64_t size,
                                                          uint64_t initialVersion);

}  // namespace Serialization
