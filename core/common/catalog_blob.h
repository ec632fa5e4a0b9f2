#pragma once

// The catalog blob, as built in and as loaded from translated resources
// (integers little-endian):
//
//   u32 total size | u32 identity 817 | u32 entry per message | UTF-16LE texts
//
// Entry i lies at byte 8 + 4*i and holds the distance in bytes from the entry
// itself to the zero-terminated text of message i. Entries may share texts.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/messages.h"  // generated: MessageCount, CatalogIdentity

namespace Common::Detail {

inline constexpr size_t CatalogHeaderSize = 8;
inline constexpr size_t CatalogEntrySize = 4;
// Header and entry table: the smallest blob that can be a catalog.
inline constexpr size_t CatalogTableEnd = CatalogHeaderSize + CatalogEntrySize * MessageCount;

// The built-in English blob, generated from the message table.
alignas(4) extern const uint8_t BuiltinCatalogBlob[];

// Reads a little-endian u32 at any alignment.
inline uint32_t ReadCatalogU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The text of message id (below MessageCount) in a blob that
// IsAcceptableCatalog accepted, or in the built-in one.
inline const char16_t* CatalogText(const uint8_t* catalog, uint32_t id) {
  const uint8_t* entry = catalog + CatalogHeaderSize + CatalogEntrySize * id;
  return reinterpret_cast<const char16_t*>(entry + ReadCatalogU32(entry));
}

// True when the size bytes at blob form a catalog that can be read without
// leaving it: the size holds the whole entry table, the first u32 equals the
// size, the identity is 817, and every entry leads to a 2-byte aligned text
// that ends with a zero unit inside the blob. A loaded blob comes from
// outside, so nothing in it is trusted before this check.
bool IsAcceptableCatalog(const uint8_t* blob, size_t size) noexcept;

}  // namespace Common::Detail
