#pragma once

// How a key or value is stored: the item that a registry node owns. Items
// are a level of the fixed mapping tree, a directory of key files, one key
// file, or one element inside a key file. None of them locks: the node that
// owns an item holds its lock around every call (node.h).

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/non_copyable.h"
#include "common/text.h"

namespace Common::Registry {

enum Sort : uint32_t { KEY = 0, VALUE = 1 };

class ItemIterator;
class ItemProps;

class Item : private NonCopyable {
 public:
  virtual ~Item() = default;
  // Over the item's children, positioned on the first; null when they cannot
  // be listed.
  virtual std::unique_ptr<ItemIterator> CreateIterator() = 0;
  // The item's attributes and text; null when it has none.
  virtual std::unique_ptr<ItemProps> CreateProps() = 0;
  // The item is being deleted: it must not write anything back any more.
  virtual void MarkDeleted() = 0;
  // A new child of the sort and name.
  virtual Error CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& item) = 0;
};

class ItemIterator : private NonCopyable {
 public:
  virtual ~ItemIterator() = default;
  virtual void Next() = 0;
  virtual bool IsValid() = 0;
  // Name and sort of the current child.
  virtual String GetName() = 0;
  virtual Sort GetSort() = 0;
  // The current child's own item.
  virtual Error GetItem(std::unique_ptr<Item>& item) = 0;
  // Removes the current child from storage. invalidateChild marks the
  // child's open nodes deleted (their items are dropped unwritten); the item
  // calls it at the point its storage needs: before destroying elements
  // that open items point into, or only after a file was removed, so that
  // a removal that fails keeps the data of the open nodes.
  virtual Error Delete(const std::function<void()>& invalidateChild) = 0;
};

class ItemProps : private NonCopyable {
 public:
  virtual ~ItemProps() = default;
  // The attribute's value; empty when absent.
  virtual String GetAttribute(const String& name) = 0;
  virtual void SetAttribute(const String& name, const String& value) = 0;
  virtual String GetText() = 0;
  virtual void SetText(const String& text) = 0;
};

// Turns a mapped directory into the item of its key files.
struct RegistryDirInitializer {
  String Directory;  // absolute, "/"-separated
  String FilePrefix;
  String FileSuffix;
};

class ItemFab : private NonCopyable {
 public:
  virtual ~ItemFab() = default;
  virtual Error Create(const RegistryDirInitializer& initializer, std::unique_ptr<Item>& item) = 0;
};

}  // namespace Common::Registry
