#pragma once

// The byte form in which a Common::Error crosses process and library
// boundaries: in call replies, in XML packets and from the platform's
// thread-pool and security libraries.
//
//   version   1 byte   1
//   nodes     the top node, then its reason, and so on to the end of the bytes
//
// Each node: u32 code, u64 location id (little-endian, unaligned), the text as
// UTF-8 with a zero byte, parameter entries, and a zero byte (an empty name).
// A parameter entry is its narrow name with a zero byte, a type byte and the
// value: 'A' narrow text with a zero byte, 'W' UTF-8 text with a zero byte,
// 'N' an unsigned 64-bit number. After the node's own parameters come, each
// only when present, "$file" 'A', "$func" 'A' and "$line" 'N' (a line of 0
// is not written). The empty error is the single byte 1.
//
// Both functions work on the caller's data only and may run on any thread.

#include <cstdint>
#include <memory>

#include "common/error.h"

namespace Common {

// The code (facility 0) of the error that DeserializeError gives for bytes
// that do not hold an error, so a damaged reply never reads as success. Its
// text is the catalog message Msg::MalformedErrorInformation.
inline constexpr uint32_t ErrorMalformedSerializedError = 0x18;

// The serialized form of the whole chain (also of the empty error), in a new
// array that the caller owns; size receives its length. Running out of
// memory throws std::bad_alloc; a form longer than a 32-bit size can tell
// throws std::length_error.
std::unique_ptr<uint8_t[]> SerializeError(const Error& error, uint32_t& size);

// Rebuilds a chain from its serialized form; bytes may be null when size is 0.
// Never reads outside [bytes, bytes + size) and never throws for malformed
// input:
// - size 0 (nothing was sent) and the single byte 1 give the empty error;
// - null bytes with a size that is not 0, and bytes whose first node cannot be
//   read (wrong version, fewer than 13 bytes, a first code of 0, a value cut
//   short, an unknown type byte, invalid UTF-8 in the text or a 'W' value, a
//   name holding a comma, a node that would exceed 16 MiB in memory), give an
//   ErrorMalformedSerializedError node;
// - when a later node cannot be read, it and everything after it are dropped
//   and the nodes before it are returned.
// The nodes answer each parameter by the type it travelled with; a lookup by
// name answers with the first parameter of that name, while GetErrorText and
// SerializeError show every parameter with its own value. A node keeps its
// first 256 parameters: later entries must still be well formed, so that the
// nodes after them are read in step, but they are dropped unseen. Their file
// and function texts are process-wide interned copies that live until exit,
// so equal paths give the same pointer; a name that interning refuses (too
// long, or the set is full) is left out and the node kept. Running out of
// memory for a node throws std::bad_alloc.
Error DeserializeError(const uint8_t* bytes, uint32_t size);

}  // namespace Common
