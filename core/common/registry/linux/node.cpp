/*
 * Keeps the shared in-memory nodes that stand for opened keys and values, and steps, finds,
 * creates and deletes children through them. FindPath walks down one component at a time with a
 * NodeIterator, and GetNode turns the entry it stands on into a node. A new node is entered in its
 * parent's Children map, so that a later open of the same entry shares it. A null ItemPtr is the
 * mark of deletion that the operations test under the node's lock before they touch storage.
 * Because that lock is recursive, these functions call each other while already holding it.
 */
#include "node.h"

#include <utility>

#include "child_identifier.h"
#include "common/assert.h"
#include "common/registry/registry_errors.h"
#include "common/text_case.h"
#include "registry_error.h"

namespace Common::Registry {

Node::Node(String name, NodePtr parent, std::unique_ptr<Item> item)
    : Name(std::move(name)), Parent(std::move(parent)), ItemPtr(std::move(item)) {
  TALVERN_ASSERT(ItemPtr.get());
}

Node::~Node() {
  // The item may point into the parent's storage (an element of the
  // parent's key file), so it goes while the parent is still held.
  ItemPtr.reset();
}

bool Node::IsDeleted() {
  std::lock_guard guard(Lock);
  return ItemPtr == nullptr;
}

// An entry whose node has died stays in the map, but its weak pointer no longer locks, so it reads
// as null just like an absent one. A node that was deleted but is still held does come back, so
// callers test IsDeleted where it matters.
NodePtr Node::GetChild(const String& identifier) {
  std::lock_guard guard(Lock);
  auto found = Children.find(identifier);
  return found == Children.end() ? nullptr : found->second.lock();
}

void Node::AddChild(const String& identifier, const NodePtr& child) {
  std::lock_guard guard(Lock);
  // A deleted node that a handle still holds is no longer the entry's: a
  // key created anew under its name replaces it.
  NodePtr previous = GetChild(identifier);
  // IsDeleted takes the child's lock while the parent's is held, which keeps the order of parent
  // before child.
  TALVERN_ASSERT(!previous || previous->IsDeleted());
  Children.insert_or_assign(identifier, child);
}

void Node::Invalidate() {
  std::lock_guard guard(Lock);
  if (!ItemPtr) {
    return;
  }
  for (auto& [identifier, weakChild] : Children) {
    // Held here, so the child's storage goes before its own last release
    // can run on another thread.
    if (NodePtr child = weakChild.lock()) {
      child->Invalidate();
    }
  }
  // The children went first because their items may point into storage this item owns. The item is
  // told of the deletion before it is destroyed, since its destructor would otherwise write a
  // modified key file back.
  ItemPtr->MarkDeleted();
  ItemPtr.reset();
}

NodeIterator::NodeIterator(NodePtr parent, std::unique_ptr<ItemIterator> items)
    : Parent(std::move(parent)), Items(std::move(items)) {
  TALVERN_ASSERT(Parent);
  TALVERN_ASSERT(Items.get());
}

NodeIterator::~NodeIterator() {
  std::lock_guard guard(Parent->Lock);
  // Dropped explicitly, since members are destroyed only after the guard in this body has released
  // the lock.
  Items.reset();
}

bool NodeIterator::IsValid() {
  std::lock_guard guard(Parent->Lock);
  // ItemPtr is tested first: once it is null, the storage that Items walks may be gone, so Items
  // must not be asked.
  return Parent->ItemPtr && Items->IsValid();
}

void NodeIterator::Next() {
  std::lock_guard guard(Parent->Lock);
  if (Parent->ItemPtr) {
    Items->Next();
  }
}

Sort NodeIterator::GetSort() {
  std::lock_guard guard(Parent->Lock);
  return Parent->ItemPtr ? Items->GetSort() : KEY;
}

String NodeIterator::GetName() {
  std::lock_guard guard(Parent->Lock);
  return Parent->ItemPtr ? Items->GetName() : String();
}

Error NodeIterator::HoldChild(NodePtr& node) {
  String name = Items->GetName();
  String identifier = MakeChildIdentifier(Items->GetSort(), name);
  // The identifier joins sort and name, so a key and a value both called "Host" get separate
  // nodes.
  if (NodePtr live = Parent->GetChild(identifier)) {
    node = std::move(live);
    return NoError;
  }
  std::unique_ptr<Item> item;
  if (Error error = Items->GetItem(item)) {
    return error;
  }
  auto child = std::make_shared<Node>(std::move(name), Parent, std::move(item));
  // The lock has been held since GetChild found nothing, so no other thread can have registered a
  // child here and AddChild's assertion holds.
  Parent->AddChild(identifier, child);
  node = std::move(child);
  return NoError;
}

Error NodeIterator::GetNode(NodePtr& node) {
  std::lock_guard guard(Parent->Lock);
  if (!Parent->ItemPtr) {
    return MakeRegistryError(RegistryErrorDeletedItem, TALVERN_LOCATION);
  }
  if (!Items->IsValid()) {
    return MakeRegistryError(RegistryErrorDeletedEntry, TALVERN_LOCATION);
  }
  NodePtr child;
  if (Error error = HoldChild(child)) {
    return error;
  }
  // HoldChild may return a deleted node that a handle still keeps, when an entry of that name is
  // back in storage.
  if (child->IsDeleted()) {
    return MakeRegistryError(RegistryErrorDeletedEntry, TALVERN_LOCATION);
  }
  node = std::move(child);
  return NoError;
}

Error NodeIterator::Delete() {
  std::lock_guard guard(Parent->Lock);
  if (!Parent->ItemPtr) {
    return MakeRegistryError(RegistryErrorDeletedItem, TALVERN_LOCATION);
  }
  if (!Items->IsValid()) {
    return MakeRegistryError(RegistryErrorDeletedEntry, TALVERN_LOCATION);
  }
  // Null when nobody has the entry open. Then nothing below it is open either, because each node
  // holds its parent.
  NodePtr child = Parent->GetChild(MakeChildIdentifier(Items->GetSort(), Items->GetName()));
  if (child && child->IsDeleted()) {
    return MakeRegistryError(RegistryErrorDeletedItem, TALVERN_LOCATION);
  }
  // The storage decides when the open nodes go: before it destroys what
  // their items point into, or only once a removal has succeeded.
  return Items->Delete([&child] {
    if (child) {
      child->Invalidate();
    }
  });
}

std::unique_ptr<NodeIterator> CreateNodeIterator(const NodePtr& node) {
  std::lock_guard guard(node->Lock);
  if (!node->ItemPtr) {
    return nullptr;
  }
  std::unique_ptr<ItemIterator> items = node->ItemPtr->CreateIterator();
  if (!items) {
    return nullptr;
  }
  return std::make_unique<NodeIterator>(node, std::move(items));
}

// Guard locks through HeldNode, as node has already been moved from. The members must stay
// declared in this order, which also makes the properties go before the lock.
NodeHold::NodeHold(NodePtr node, std::unique_ptr<ItemProps> props)
    : HeldNode(std::move(node)), Guard(HeldNode->Lock), PropsPtr(std::move(props)) {}

std::unique_ptr<NodeHold> LockProps(const NodePtr& node) {
  std::lock_guard guard(node->Lock);
  if (!node->ItemPtr) {
    return nullptr;
  }
  std::unique_ptr<ItemProps> props = node->ItemPtr->CreateProps();
  if (!props) {
    return nullptr;
  }
  // The hold takes the recursive lock once more and keeps it.
  return std::unique_ptr<NodeHold>(new NodeHold(node, std::move(props)));
}

bool IsAllowedKeyName(const String& name) {
  return name != u"." && name != u".." && name.find(u'/') == String::npos;
}

Error TryHoldChild(const NodePtr& parent, Sort sort, const String& name, NodePtr& node,
                   bool& existed) {
  // Held from the search to AddChild, so two threads asking for the same missing name cannot both
  // create it.
  std::lock_guard guard(parent->Lock);
  std::unique_ptr<NodeIterator> children = CreateNodeIterator(parent);
  if (!children) {
    return MakeRegistryError(RegistryErrorDeletedItem, TALVERN_LOCATION);
  }
  if (sort == KEY && !IsAllowedKeyName(name)) {
    return MakeRegistryError(RegistryErrorNotSupported, TALVERN_LOCATION);
  }
  const String identifier = MakeChildIdentifier(sort, name);
  // items refers to the iterator inside children, so when the loop stops at a match, HoldChild
  // works on that very entry.
  for (ItemIterator& items = *children->Items; items.IsValid(); items.Next()) {
    if (IdentifiersMatch(identifier, MakeChildIdentifier(items.GetSort(), items.GetName()))) {
      if (Error error = children->HoldChild(node)) {
        return error;
      }
      existed = true;
      return NoError;
    }
  }
  std::unique_ptr<Item> item;
  if (Error error = parent->ItemPtr->CreateSubitem(sort, name, item)) {
    return error;
  }
  auto child = std::make_shared<Node>(name, parent, std::move(item));
  parent->AddChild(identifier, child);
  node = std::move(child);
  existed = false;
  return NoError;
}

namespace {

// The component before the first "\" and what follows that "\".
std::pair<String, String> SplitFirst(const String& path) {
  // "A\B\C" splits into "A" and "B\C". "A\" gives "A" and an empty rest, the same as plain "A", so
  // one trailing separator is harmless; "\A" gives an empty first component.
  size_t separator = path.find(u'\\');
  if (separator == String::npos) {
    return {path, String()};
  }
  return {path.substr(0, separator), path.substr(separator + 1)};
}

// upperName is already upper-cased.
bool NameMatches(String name, const String& upperName) {
  // name is a copy because ToUpper changes it in place; a name that cannot be converted matches
  // nothing.
  return ToUpper(name) && name == upperName;
}

}  // namespace

std::unique_ptr<NodeIterator> FindPath(const NodePtr& key, Sort sort, const String& path,
                                       Error& openError) {
  NodePtr current = key;
  String rest = path;
  for (;;) {
    auto [name, remainder] = SplitFirst(rest);
    rest = std::move(remainder);
    TALVERN_ASSERT(!name.empty());
    if (!rest.empty() && sort == VALUE) {
      return nullptr;
    }
    // For the key path "settings\DEEP", the first round seeks the key "settings" with "DEEP" left
    // over, and the second seeks "DEEP" with nothing left and returns its iterator.
    const Sort sought = rest.empty() ? sort : KEY;
    String upperName = name;
    if (name.empty() || (sought == KEY && !IsAllowedKeyName(name)) || !ToUpper(upperName)) {
      return nullptr;
    }
    std::unique_ptr<NodeIterator> entries = CreateNodeIterator(current);
    if (!entries) {
      return nullptr;
    }
    // The lock is taken anew for each call. If the parent is deleted in between, GetName answers
    // an empty string, which cannot match, and the next IsValid ends the loop.
    while (entries->IsValid() &&
           !(entries->GetSort() == sought && NameMatches(entries->GetName(), upperName))) {
      entries->Next();
    }
    if (!entries->IsValid()) {
      return nullptr;
    }
    if (rest.empty()) {
      return entries;
    }
    NodePtr next;
    if (Error error = entries->GetNode(next)) {
      openError = std::move(error);
      return nullptr;
    }
    // The old node may be released here, yet it stays alive as the parent of the new one.
    current = std::move(next);
  }
}

}  // namespace Common::Registry
