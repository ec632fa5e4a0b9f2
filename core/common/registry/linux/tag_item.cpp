// The item of one element of a key file.
#include "tag_item.h"

#include <string>

#include "common/registry/registry_errors.h"
#include "common/unit_copy.h"
#include "registry_error.h"

namespace Common::Registry {

namespace {

constexpr char NameAttribute[] = "name";
constexpr char KeyElement[] = "key";
constexpr char ValueElement[] = "value";

// The string copies the characters before the temporary buffer is released at the end of the
// statement.
std::string NarrowName(const String& name) { return std::string(NarrowCopy(name.c_str()).get()); }

// Both pointers are borrowed: an item frees neither, so the element and its document must outlive
// it. Items, iterators and property objects of one document share its lock and its Modified mark.
class TagItem : public Item {
 public:
  TagItem(xml_node* element, TagDocument* document) : Element(element), Document(document) {}

  std::unique_ptr<ItemIterator> CreateIterator() override;
  std::unique_ptr<ItemProps> CreateProps() override;
  // The element is the file's; deleting it is the parent's business.
  void MarkDeleted() override {}
  Error CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& item) override;

 private:
  class Iterator;
  class Props;

  xml_node* Element;
  TagDocument* Document;
};

// Stands on a position in the element's children. A deletion leaves the
// position where it was, on the child that followed the deleted one.
class TagItem::Iterator : public ItemIterator {
 public:
  Iterator(xml_node* element, TagDocument* document) : Element(element), Document(document) {}

  // Needs no lock, because the position belongs to this iterator alone. It may run past the end,
  // which the other methods check.
  void Next() override { ++Position; }
  bool IsValid() override {
    std::lock_guard guard(Document->Lock);
    return IsValidLocked();
  }
  String GetName() override {
    std::lock_guard guard(Document->Lock);
    return IsValidLocked() ? xml_node_get_attribute(Current(), NameAttribute, String()) : String();
  }
  Sort GetSort() override {
    std::lock_guard guard(Document->Lock);
    // Any element that is not a value counts as a key, and so does a position past the end.
    return IsValidLocked() && Current()->Name == ValueElement ? VALUE : KEY;
  }
  Error GetItem(std::unique_ptr<Item>& item) override {
    std::lock_guard guard(Document->Lock);
    // Other users of the document may have removed children since the caller's last IsValid, so
    // the position is checked again under the lock.
    if (!IsValidLocked()) {
      return MakeRegistryError(RegistryErrorDeletedEntry, TALVERN_LOCATION);
    }
    // The item gets the element itself, not the position, so later insertions or deletions of its
    // siblings do not shift it.
    item = CreateTagItem(Current(), Document);
    return Error();
  }
  // With children a, b, c and the position on b, the iterator stands on c afterwards. A caller
  // that then calls Next would skip c.
  Error Delete(const std::function<void()>& invalidateChild) override {
    // The child's open items point into its subtree, so they go first. The
    // invalidation takes node locks, so it runs before the document's.
    invalidateChild();
    std::lock_guard guard(Document->Lock);
    Document->Modified = true;
    // The lock was free during the invalidation, so the position is looked at only now.
    const xml_node* child = IsValidLocked() ? Current() : nullptr;
    if (child == nullptr || xml_node_remove_child(Element, child) == nullptr) {
      return MakeRegistryError(RegistryErrorRemoveTag, TALVERN_LOCATION);
    }
    return Error();
  }

 private:
  // The caller must hold the document's lock, for this method and for Current, which also needs a
  // valid position.
  bool IsValidLocked() const { return Position < Element->Children.size(); }
  xml_node* Current() const { return Element->Children[Position].get(); }

  xml_node* Element;
  TagDocument* Document;
  size_t Position = 0;
};

class TagItem::Props : public ItemProps {
 public:
  Props(xml_node* element, TagDocument* document) : Element(element), Document(document) {}

  String GetAttribute(const String& name) override {
    // The name is converted before the lock is taken, as it touches nothing shared.
    const std::string narrow = NarrowName(name);
    std::lock_guard guard(Document->Lock);
    return xml_node_get_attribute(Element, narrow, String());
  }
  void SetAttribute(const String& name, const String& value) override {
    const std::string narrow = NarrowName(name);
    std::lock_guard guard(Document->Lock);
    xml_node_set_attribute(Element, narrow, value);
    Document->Modified = true;
  }
  String GetText() override {
    std::lock_guard guard(Document->Lock);
    // Only the first piece of text counts; an element without text reads as empty.
    return Element->Text.empty() ? String() : Element->Text[0];
  }
  void SetText(const String& text) override {
    std::lock_guard guard(Document->Lock);
    if (Element->Text.empty()) {
      Element->Text.push_back(text);
    } else {
      // Replaces the first piece and leaves further ones as they are.
      Element->Text[0] = text;
    }
    Document->Modified = true;
  }

 private:
  xml_node* Element;
  TagDocument* Document;
};

std::unique_ptr<ItemIterator> TagItem::CreateIterator() {
  return std::make_unique<Iterator>(Element, Document);
}

std::unique_ptr<ItemProps> TagItem::CreateProps() {
  return std::make_unique<Props>(Element, Document);
}

Error TagItem::CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& item) {
  // The element is completed before the lock is taken, since nobody else can reach it yet. Its
  // name is not compared with those of its siblings, so a second call with the same name adds a
  // second element.
  auto child = std::make_unique<xml_node>(sort == VALUE ? ValueElement : KeyElement);
  xml_node_set_attribute(child.get(), NameAttribute, name);
  // The pointer is taken before ownership moves to the parent, which leaves the node at the same
  // address.
  xml_node* const created = child.get();
  {
    std::lock_guard guard(Document->Lock);
    xml_node_insert_child(Element, Element->Text.size(), std::move(child));
    Document->Modified = true;
  }
  item = CreateTagItem(created, Document);
  return Error();
}

}  // namespace

// Only stores the two pointers, so it can be called with or without the document's lock.
std::unique_ptr<Item> CreateTagItem(xml_node* element, TagDocument* document) {
  return std::make_unique<TagItem>(element, document);
}

}  // namespace Common::Registry
