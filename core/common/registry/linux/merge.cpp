#include "merge.h"

#include <memory>
#include <string>
#include <utility>

#include "common/assert.h"

namespace Common::Registry {
namespace {

const std::string KeyElement = "key";
const std::string ValueElement = "value";
const std::string NameAttribute = "name";
const std::string TypeAttribute = "type";

String TypeOf(const xml_node* value) {
  return xml_node_get_attribute(value, TypeAttribute, String());
}

String TextOf(const xml_node* value) { return value->Text.empty() ? String() : value->Text[0]; }

// A value counts as changed here when its type or its text differs from the
// version this writer loaded.
bool ChangedSinceLoad(const MergeItem& item) {
  return TypeOf(item.OriginalData) != TypeOf(item.NewData) ||
         TextOf(item.OriginalData) != TextOf(item.NewData);
}

// A new element of the kind with its name, appended after target's last
// child with one empty text piece.
xml_node* AppendElement(xml_node* target, const std::string& kind, const String& name) {
  auto element = std::make_unique<xml_node>(kind);
  xml_node_set_attribute(element.get(), NameAttribute, name);
  xml_node* appended = element.get();
  xml_node_insert_child(target, target->Text.size(), std::move(element));
  return appended;
}

bool IsEmpty(const xml_node* element) { return element->Children.empty(); }

}  // namespace

void CollectChildrenByName(bool isKey, MergeItems& items, const xml_node* loaded,
                           const xml_node* inMemory, const xml_node* onDisk) {
  items.clear();
  const std::string& wanted = isKey ? KeyElement : ValueElement;
  const std::pair<const xml_node*, const xml_node* MergeItem::*> versions[] = {
      {loaded, &MergeItem::OriginalData},
      {inMemory, &MergeItem::NewData},
      {onDisk, &MergeItem::OnDiskData},
  };
  for (const auto& [element, field] : versions) {
    if (element == nullptr) {
      continue;
    }
    for (const std::unique_ptr<xml_node>& child : element->Children) {
      if (child->Name != wanted) {
        continue;
      }
      const auto name = xml_node_find_attribute(child.get(), NameAttribute);
      if (name == child->Attributes.end()) {
        continue;
      }
      // Lookups and writes through the registry reach the first child of a
      // name, so that one is the name's content; a later one merging in its
      // place would drop what was written to the first.
      MergeItem& item = items[name->second];
      if (item.*field == nullptr) {
        item.*field = child.get();
      }
      item.IsKey = isKey;
    }
  }
}

// One row per combination; "changed" means changed here since loading.
//
//   loaded   in memory  on disk   value                    key
//   absent   present    any       in memory (added here)   in memory, merged with disk
//   absent   absent     present   on disk (added there)    on disk
//   present  absent     any       dropped (deleted here)   dropped (deleted here)
//   present  present    absent    changed: in memory;      in memory, merged; kept only
//                                 else dropped (deleted    while something changed here
//                                 there)                   survives inside
//   present  present    present   changed: in memory;      on disk, merged
//                                 else on disk
//
// So a deletion here wins over a change there, and a change here wins over
// a deletion there: the later writer's own change is what it writes.
const xml_node* ResolveMergeItem(const MergeItem& item) {
  TALVERN_ASSERT(item.OriginalData != 0 || item.NewData != 0 || item.OnDiskData != 0);
  if (item.NewData == nullptr) {
    return item.OriginalData == nullptr ? item.OnDiskData : nullptr;
  }
  if (item.OriginalData == nullptr) {
    return item.NewData;
  }
  if (item.IsKey) {
    return item.OnDiskData != nullptr ? item.OnDiskData : item.NewData;
  }
  if (ChangedSinceLoad(item)) {
    return item.NewData;
  }
  return item.OnDiskData;
}

void Merge(const xml_node* loaded, const xml_node* inMemory, const xml_node* onDisk,
           xml_node* target) {
  MergeItems items;
  CollectChildrenByName(false, items, loaded, inMemory, onDisk);
  for (const auto& [name, item] : items) {
    if (const xml_node* survivor = ResolveMergeItem(item)) {
      xml_node* value = AppendElement(target, ValueElement, name);
      xml_node_set_attribute(value, TypeAttribute, TypeOf(survivor));
      value->Text[0] = TextOf(survivor);
    }
  }
  CollectChildrenByName(true, items, loaded, inMemory, onDisk);
  for (const auto& [name, item] : items) {
    if (ResolveMergeItem(item) == nullptr) {
      continue;
    }
    xml_node* key = AppendElement(target, KeyElement, name);
    Merge(item.OriginalData, item.NewData, item.OnDiskData, key);
    const bool deletedThere = item.OriginalData != nullptr && item.OnDiskData == nullptr;
    if (deletedThere && IsEmpty(key)) {
      xml_node_remove_child(target, key);
    }
  }
}

}  // namespace Common::Registry
