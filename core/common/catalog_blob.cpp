// The acceptance check of catalog blobs loaded from outside.
#include "catalog_blob.h"

#include <algorithm>
#include <array>

namespace Common::Detail {

namespace {

bool IsZeroUnit(const uint8_t* blob, size_t offset) {
  return blob[offset] == 0 && blob[offset + 1] == 0;
}

}  // namespace

bool IsAcceptableCatalog(const uint8_t* blob, size_t size) noexcept {
  if (blob == nullptr || size < CatalogTableEnd) {
    return false;
  }
  if (ReadCatalogU32(blob) != size || ReadCatalogU32(blob + 4) != CatalogIdentity) {
    return false;
  }
  // The first u32 equals the size, so every offset below fits in 32 bits.
  std::array<uint32_t, MessageCount> textOffsets;
  for (uint32_t id = 0; id < MessageCount; ++id) {
    uint64_t entryOffset = CatalogHeaderSize + CatalogEntrySize * id;
    uint64_t textOffset = entryOffset + ReadCatalogU32(blob + entryOffset);
    if (textOffset + sizeof(char16_t) > size) {
      return false;
    }
    if ((reinterpret_cast<uintptr_t>(blob) + textOffset) % alignof(char16_t) != 0) {
      return false;
    }
    textOffsets[id] = static_cast<uint32_t>(textOffset);
  }
  // Texts are checked in the order they lie in the blob, so that shared and
  // overlapping texts are scanned once: a text that starts at or before the
  // last terminator found ends there at the latest (all starts are even).
  std::sort(textOffsets.begin(), textOffsets.end());
  size_t lastTerminator = 0;
  bool haveTerminator = false;
  for (uint32_t start : textOffsets) {
    if (haveTerminator && start <= lastTerminator) {
      continue;
    }
    size_t unit = start;
    while (unit + sizeof(char16_t) <= size && !IsZeroUnit(blob, unit)) {
      unit += sizeof(char16_t);
    }
    if (unit + sizeof(char16_t) > size) {
      return false;
    }
    lastTerminator = unit;
    haveTerminator = true;
  }
  return true;
}

}  // namespace Common::Detail
