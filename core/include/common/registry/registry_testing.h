#pragma once

// Where the registry keeps its files, for tests: they point both roots into
// a temporary directory and never touch the machine's own.

#include <optional>

#include "common/text.h"

namespace Common::Testing {

// The registry root directory (normally "/etc/Korvane") and the directory of
// the current user's key files (normally derived from the account's home),
// used by every registry opened from now on. nullopt restores the normal
// value. Call while no registry is being opened.
void SetRegistryRoots(std::optional<String> machineRoot, std::optional<String> userDirectory);

}  // namespace Common::Testing
