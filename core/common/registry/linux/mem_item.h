#pragma once

// The items of the mapping tree's levels (standard_tree.h): fixed keys that
// hold no values and cannot be created, deleted or written.

#include <memory>

#include "item.h"
#include "standard_tree.h"

namespace Common::Registry {

// The item of the tree's root entry, owning the tree and the factory that
// every level below it borrows. Each child is listed as a key: an inner
// entry opens as the item of that level, a leaf as what fab makes of its
// directory. Creating anything fails with 0xBE0060; deleting a listed
// child invalidates its open nodes and then fails with 0xBE0060.
std::unique_ptr<Item> CreateRootItem(std::unique_ptr<StandardTree> tree,
                                     std::unique_ptr<ItemFab> fab);

}  // namespace Common::Registry
