#pragma once

// The item of one element of a key file: "registry" (the file's root),
// "key" or "value". Every change through it, or through the items and
// properties it hands out, sets the file's modified flag.

#include <memory>

#include "item.h"
#include "xml/xml_node.h"

namespace Common::Registry {

// Neither the element nor the flag is owned: both belong to the file's item,
// which outlives every item of its elements.
std::unique_ptr<Item> CreateTagItem(xml_node* element, bool* modified);

}  // namespace Common::Registry
