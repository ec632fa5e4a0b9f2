#pragma once

// Where the registry keeps its files, for tests: they point both roots into
// a temporary directory and never touch the machine's own.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/text.h"

namespace Common::Testing {

// The registry root directory (normally "/etc/Korvane") and the directory of
// the current user's key files (normally derived from the account's home),
// used by every registry opened from now on. nullopt restores the normal
// value. Call while no registry is being opened. Empties the cache of
// reads by path, whose entries name files of the roots before.
void SetRegistryRoots(std::optional<String> machineRoot, std::optional<String> userDirectory);

// The reads by path (RegistryReadValueFromPath) since the process started
// that were not answered from the read cache: those that built a registry.
uint64_t CountUncachedRegistryReads();

// How many outcomes the read cache holds now.
size_t CountCachedRegistryReads();

}  // namespace Common::Testing
