#pragma once

// The three-way merge of a key file at write-back: the element as this
// writer loaded it, as it holds it in memory now, and as another writer may
// have committed it on disk meanwhile. What this writer changed since it
// loaded the file wins; everything it left alone follows the disk, so no
// write-back reverts or resurrects another writer's work.
//
// Names are compared exactly (unit by unit, case-sensitive), though lookups
// treat a and A as one name: two writers that add them keep both. Only
// "key" and "value" elements with a "name" attribute take part, and of
// their attributes only "name" and "type"; the merged element holds first
// the values, then the keys, each group in name order.

#include <map>

#include "common/text.h"
#include "xml/xml_node.h"

namespace Common::Registry {

// One name in one element: its elements in the three versions, each null
// where that version has none. Not owning.
struct MergeItem {
  const xml_node* OriginalData = nullptr;
  const xml_node* NewData = nullptr;
  const xml_node* OnDiskData = nullptr;
  bool IsKey = false;
};

// Ordered by the names as sequences of UTF-16 units.
using MergeItems = std::map<String, MergeItem>;

// Replaces items by the "key" (isKey) or "value" children of the three
// elements (each may be null), by name; of two children of one name in one
// version the first counts.
void CollectChildrenByName(bool isKey, MergeItems& items, const xml_node* loaded,
                           const xml_node* inMemory, const xml_node* onDisk);

// The element whose content survives for one name, or null when the name is
// dropped. For a key present in memory the keys and values inside it are
// merged in turn; a key that another writer deleted is kept only while
// something changed here survives inside it (Merge decides that).
const xml_node* ResolveMergeItem(const MergeItem& item);

// Appends to target the merged values and keys of the three elements (each
// may be null).
void Merge(const xml_node* loaded, const xml_node* inMemory, const xml_node* onDisk,
           xml_node* target);

}  // namespace Common::Registry
