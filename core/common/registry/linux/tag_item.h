#pragma once

// The item of one element of a key file: "registry" (the file's root),
// "key" or "value". Every change through it, or through the items and
// properties it hands out, sets the file's modified flag.

#include <memory>
#include <mutex>

#include "item.h"
#include "xml/xml_node.h"

namespace Common::Registry {

// What the items of one key file's elements share. The nodes of a value and
// of its key lock apart, yet both reach the value's element (the key lists
// its children's names while the value changes its attributes), so every
// access to the document takes this lock. It is a leaf: taken inside node
// locks, never around them.
struct TagDocument {
  std::mutex Lock;
  bool Modified = false;  // guarded by Lock
};

// Neither the element nor the document state is owned: both belong to the
// file's item, which outlives every item of its elements.
std::unique_ptr<Item> CreateTagItem(xml_node* element, TagDocument* document);

}  // namespace Common::Registry
