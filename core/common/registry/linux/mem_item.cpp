#include "mem_item.h"

#include <utility>

#include "common/assert.h"
#include "common/registry/registry_errors.h"
#include "registry_error.h"

namespace Common::Registry {

namespace {

// One level of the mapping tree. Borrows its entry and the factory from
// the root item, which every node below it keeps alive through its parent.
class MemItem : public Item {
 public:
  MemItem(const StandardTree* entry, ItemFab* fab) : Entry(entry), Fab(fab) {}

  std::unique_ptr<ItemIterator> CreateIterator() override;
  std::unique_ptr<ItemProps> CreateProps() override { return nullptr; }
  void MarkDeleted() override {}
  Error CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& item) override {
    (void)sort;
    (void)name;
    (void)item;
    return MakeRegistryError(RegistryErrorNotSupported, TALVERN_LOCATION);
  }

 private:
  const StandardTree* const Entry;
  ItemFab* const Fab;
};

class MemItemIterator : public ItemIterator {
 public:
  MemItemIterator(const StandardTree* entry, ItemFab* fab) : Entry(entry), Fab(fab) {}

  void Next() override {
    if (IsValid()) {
      ++Position;
    }
  }
  bool IsValid() override { return Position < Entry->Children.size(); }
  String GetName() override { return IsValid() ? Current().Name : String(); }
  Sort GetSort() override { return KEY; }

  Error GetItem(std::unique_ptr<Item>& item) override {
    TALVERN_ASSERT(IsValid());
    if (!IsValid()) {
      return MakeRegistryError(RegistryErrorDeletedEntry, TALVERN_LOCATION);
    }
    const StandardTree& child = Current();
    if (child.IsLeaf()) {
      if (!Fab) {
        return MakeRegistryError(RegistryErrorInvalidInitializer, TALVERN_LOCATION);
      }
      return Fab->Create(*child.Leaf, item);
    }
    item = std::make_unique<MemItem>(&child, Fab);
    return NoError;
  }

  // The levels are fixed; what was opened below them goes all the same.
  Error Delete(const std::function<void()>& invalidateChild) override {
    invalidateChild();
    return MakeRegistryError(RegistryErrorNotSupported, TALVERN_LOCATION);
  }

 private:
  const StandardTree& Current() const { return Entry->Children[Position]; }

  const StandardTree* const Entry;
  ItemFab* const Fab;
  size_t Position = 0;
};

std::unique_ptr<ItemIterator> MemItem::CreateIterator() {
  return Entry ? std::make_unique<MemItemIterator>(Entry, Fab) : nullptr;
}

// Owns what the levels below it borrow; a base so that it is made before
// the MemItem that points into it.
struct RootParts {
  std::unique_ptr<StandardTree> StandardTreeHolder;
  std::unique_ptr<ItemFab> Fab;
};

class RootItem : private RootParts, public MemItem {
 public:
  RootItem(std::unique_ptr<StandardTree> tree, std::unique_ptr<ItemFab> fab)
      : RootParts{std::move(tree), std::move(fab)},
        MemItem(StandardTreeHolder.get(), RootParts::Fab.get()) {
    TALVERN_ASSERT(StandardTreeHolder.get() && RootParts::Fab.get());
  }
};

}  // namespace

std::unique_ptr<Item> CreateRootItem(std::unique_ptr<StandardTree> tree,
                                     std::unique_ptr<ItemFab> fab) {
  return std::make_unique<RootItem>(std::move(tree), std::move(fab));
}

}  // namespace Common::Registry
