#pragma once

// Items over a small tree in memory, for tests of the nodes without files.
// Entries own their children, so deleting an entry frees it and its
// subtree: a node that reached a deleted entry's properties afterwards is a
// use after free that the address sanitizer reports.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "item.h"

namespace RegistryTesting {

using Common::Registry::Item;
using Common::Registry::ItemIterator;
using Common::Registry::ItemProps;
using Common::Registry::KEY;
using Common::Registry::Sort;
using Common::Registry::VALUE;

struct FakeEntry {
  Sort EntrySort = KEY;
  String Name;
  std::map<String, String> Attributes;
  String Text;
  std::vector<std::unique_ptr<FakeEntry>> Children;

  FakeEntry& Add(Sort sort, const String& name) {
    auto child = std::make_unique<FakeEntry>();
    child->EntrySort = sort;
    child->Name = name;
    Children.push_back(std::move(child));
    return *Children.back();
  }
};

// What the items of one tree share: its root, how deletes behave and what
// happened. Used under the nodes' locks, so one storage may serve several
// threads.
struct FakeStorage {
  FakeEntry Root;
  // When set, every delete fails with it before removing anything.
  Common::Error DeleteFailure;
  // Names of the entries whose items were told they are deleted.
  std::vector<String> MarkedDeleted;
  int LiveItems = 0;
};

class FakeProps : public ItemProps {
 public:
  explicit FakeProps(FakeEntry* entry) : Entry(entry) {}
  String GetAttribute(const String& name) override {
    auto found = Entry->Attributes.find(name);
    return found == Entry->Attributes.end() ? String() : found->second;
  }
  void SetAttribute(const String& name, const String& value) override {
    Entry->Attributes[name] = value;
  }
  String GetText() override { return Entry->Text; }
  void SetText(const String& text) override { Entry->Text = text; }

 private:
  FakeEntry* const Entry;
};

class FakeItem : public Item {
 public:
  FakeItem(FakeEntry* entry, FakeStorage* storage) : Entry(entry), Storage(storage) {
    ++Storage->LiveItems;
  }
  ~FakeItem() override { --Storage->LiveItems; }

  std::unique_ptr<ItemIterator> CreateIterator() override;
  std::unique_ptr<ItemProps> CreateProps() override {
    return Entry->EntrySort == VALUE ? std::make_unique<FakeProps>(Entry) : nullptr;
  }
  void MarkDeleted() override { Storage->MarkedDeleted.push_back(Entry->Name); }
  Common::Error CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& item) override {
    item = std::make_unique<FakeItem>(&Entry->Add(sort, name), Storage);
    return Common::NoError;
  }

 private:
  FakeEntry* const Entry;
  FakeStorage* const Storage;
};

class FakeIterator : public ItemIterator {
 public:
  FakeIterator(FakeEntry* entry, FakeStorage* storage) : Entry(entry), Storage(storage) {}
  void Next() override { ++Position; }
  bool IsValid() override { return Position < Entry->Children.size(); }
  String GetName() override { return Entry->Children[Position]->Name; }
  Sort GetSort() override { return Entry->Children[Position]->EntrySort; }
  Common::Error GetItem(std::unique_ptr<Item>& item) override {
    item = std::make_unique<FakeItem>(Entry->Children[Position].get(), Storage);
    return Common::NoError;
  }
  // Like an element: the open nodes go before the entry they point into.
  Common::Error Delete(const std::function<void()>& invalidateChild) override {
    if (Storage->DeleteFailure) {
      return Storage->DeleteFailure;
    }
    invalidateChild();
    Entry->Children.erase(Entry->Children.begin() + static_cast<std::ptrdiff_t>(Position));
    return Common::NoError;
  }

 private:
  FakeEntry* const Entry;
  FakeStorage* const Storage;
  size_t Position = 0;
};

inline std::unique_ptr<ItemIterator> FakeItem::CreateIterator() {
  return std::make_unique<FakeIterator>(Entry, Storage);
}

}  // namespace RegistryTesting
