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
// assertion, and every later read of it fails (see deserializer.h). A
// deserializer reports at most one assertion in its life, the first, so a
// hostile packet cannot flood the log; the errors are raised all the same.
// A typed read that converted its value but cannot leave the element again
// throws that error. Running out of memory throws std::bad_alloc.
// initialVersion is the version of the root level.
std::unique_ptr<Deserializer> CreateXMLPacketDeserializer(const uint8_t* bytes, uint64_t size,
                                                          uint64_t initialVersion);

}  // namespace Serialization
