#pragma once

// What the runtime's error builders need to know of the catalog in use.

#include <cstdint>

namespace Common::Detail {
// True when p lies inside the current catalog (from its first byte up to its
// stored total size). Read without a lock: no catalog is freed before exit.
bool IsInCurrentCatalog(const void* p);
// The built-in English blob.
const uint8_t* BuiltinCatalog();
}  // namespace Common::Detail
