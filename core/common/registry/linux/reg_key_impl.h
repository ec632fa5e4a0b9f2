#pragma once

// The handles of the public interface (common/registry/registry.h) over the
// nodes of one registry.

#include <memory>

#include "common/registry/registry.h"
#include "node.h"

namespace Common::Registry {

// A key handle that holds node (not null: an assertion).
std::unique_ptr<RegKey> CreateRegKey(NodePtr node);

}  // namespace Common::Registry
