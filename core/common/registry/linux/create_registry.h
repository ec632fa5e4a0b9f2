#pragma once

// Building one registry: the mapping tree for the current user, the
// directory objects and the root node, and the key of a root handle.

#include <cstdint>
#include <memory>

#include "common/registry/registry.h"
#include "file/dir.h"
#include "standard_tree.h"

namespace Common::Registry {

// A new registry over the machine root and the current user's directory
// (registry_roots.h), and the top-level key of the root handle. The current
// directory object's error is returned unchanged; an unknown handle gives
// 0xBE0061.
Error CreateRegistry(uint32_t root, std::unique_ptr<RegKey>& key);

// The registry over tree with rootDirectory, a directory object of "/":
// 0xBE0061 without one or for an unknown handle. Touches no directory:
// mapped directories are made when a key in them is first opened.
Error DoCreateRegistry(std::unique_ptr<RegKey>& key, uint32_t root,
                       std::unique_ptr<rio_dir> rootDirectory, std::unique_ptr<StandardTree> tree);

}  // namespace Common::Registry
