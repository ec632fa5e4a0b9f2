#pragma once

// The registry in memory: a tree of nodes, one for each key or value that
// some handle has reached. A node owns the item that knows how its key or
// value is stored (item.h); handles and iterators hold nodes, and each node
// holds its parent, so the tree is only as large as what is open. A node's
// children map holds weak pointers: it never keeps a child alive.
//
// Deleting a key or value invalidates its node and every live node below
// it: their items are dropped (a key file's item without writing back), and
// every later operation through them answers as for a deleted entry. A node
// never comes back to life.
//
// Locking. Each node has a recursive lock that guards its children map and
// its item. Operations on a node's children (listing steps, TryHoldChild,
// GetNode, Delete) hold the parent's lock; reading and writing a value's
// properties holds the value's lock through a NodeHold. Locks are taken
// parent before child (Invalidate locks a node, then its children); no
// operation waits for a parent's lock while it holds a child's. Loading a
// key file when its node is made runs under the parent's lock, so a node's
// lock comes before a key file's lock.

#include <map>
#include <memory>
#include <mutex>

#include "common/error.h"
#include "common/mutex.h"
#include "common/text.h"
#include "item.h"

namespace Common::Registry {

class Node;
class NodeIterator;
class NodeHold;
using NodePtr = std::shared_ptr<Node>;

class Node : public std::enable_shared_from_this<Node> {
 public:
  // item must not be null (an assertion). parent is null for the root.
  Node(String name, NodePtr parent, std::unique_ptr<Item> item);
  // Destroys the item first (a modified key file writes itself back), then
  // lets the parent go. Takes no lock: nobody else can reach the node.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // As the container spells it, or as the creating call passed it. Never
  // changes, so it needs no lock; a deleted node still answers it.
  const String& GetName() const { return Name; }
  bool IsDeleted();

  // Under this node's lock (taken here; the caller may hold it already).
  // The live child of the identifier (child_identifier.h), or null.
  NodePtr GetChild(const String& identifier);
  // Registers child under the identifier, replacing an entry whose node
  // died or was deleted; there must be no undeleted child of that
  // identifier (an assertion).
  void AddChild(const String& identifier, const NodePtr& child);
  // Marks this node and its live descendants deleted: each item is told so
  // and destroyed. Nothing when already deleted. The caller keeps the node
  // alive meanwhile.
  void Invalidate();

 private:
  friend class NodeIterator;
  friend class NodeHold;
  friend std::unique_ptr<NodeIterator> CreateNodeIterator(const NodePtr& node);
  friend std::unique_ptr<NodeHold> LockProps(const NodePtr& node);
  friend Error TryHoldChild(const NodePtr& parent, Sort sort, const String& name, NodePtr& node,
                            bool& existed);

  const String Name;
  const NodePtr Parent;
  std::map<String, std::weak_ptr<Node>> Children;  // guarded by Lock
  Mutex Lock;
  std::unique_ptr<Item> ItemPtr;  // guarded by Lock; null once deleted
};

// A position among the children of one node: the parent and an iterator
// over the parent's item. Each step takes the parent's lock and answers as
// for an empty list once the parent was deleted. A listing is no snapshot:
// what other threads add or remove between steps may be seen or missed.
// One thread uses an iterator at a time.
class NodeIterator {
 public:
  NodeIterator(NodePtr parent, std::unique_ptr<ItemIterator> items);
  // Drops the item iterator under the parent's lock.
  ~NodeIterator();
  NodeIterator(const NodeIterator&) = delete;
  NodeIterator& operator=(const NodeIterator&) = delete;

  bool IsValid();
  void Next();
  // KEY when the parent was deleted.
  Sort GetSort();
  // Empty when the parent was deleted.
  String GetName();

  // The node of the current entry: the live one when there is one, else a
  // new node over the entry's item. 0xBE0064 when the parent was deleted,
  // 0xBE0065 when the entry's node was or the iterator is past the end; the
  // item's error when it cannot be had.
  Error GetNode(NodePtr& node);
  // Deletes the current entry from storage with everything below it and
  // invalidates its open nodes. 0xBE0064 when the parent or the entry's
  // node was deleted, 0xBE0065 past the end; otherwise the storage's
  // outcome. Where the storage fails before anything was removed, the open
  // nodes keep their data.
  Error Delete();

 private:
  friend Error TryHoldChild(const NodePtr& parent, Sort sort, const String& name, NodePtr& node,
                            bool& existed);

  // Under the parent's lock, which the caller holds.
  Error HoldChild(NodePtr& node);

  const NodePtr Parent;
  std::unique_ptr<ItemIterator> Items;  // used under the parent's lock
};

// Over the node's children, on the first; null when the node was deleted or
// its item cannot be listed.
std::unique_ptr<NodeIterator> CreateNodeIterator(const NodePtr& node);

// The node's properties with its lock held. Releasing the hold drops the
// properties, then the lock, then the node. While it is held, the node
// cannot be invalidated, so its storage stays.
class NodeHold {
 public:
  NodeHold(const NodeHold&) = delete;
  NodeHold& operator=(const NodeHold&) = delete;

  ItemProps& Props() { return *PropsPtr; }

 private:
  friend std::unique_ptr<NodeHold> LockProps(const NodePtr& node);
  NodeHold(NodePtr node, std::unique_ptr<ItemProps> props);

  const NodePtr HeldNode;
  std::unique_lock<Mutex> Guard;
  std::unique_ptr<ItemProps> PropsPtr;
};

// Null when the node was deleted or has no properties.
std::unique_ptr<NodeHold> LockProps(const NodePtr& node);

// The child of the sort and name (matched without regard to case; the first
// match in the container's order wins), created when there is none; existed
// says which. 0xBE0064 when parent was deleted or cannot be listed; a key
// name that would reach outside its container ("." or "..", or holding "/")
// is refused with 0xBE0060; otherwise the item's creation error.
Error TryHoldChild(const NodePtr& parent, Sort sort, const String& name, NodePtr& node,
                   bool& existed);

// An iterator standing on the entry of the sort at the "\"-separated path
// below key, or null when there is none. Every component but the last names
// a key; an empty component is reported through the assertion facility and
// matches nothing; a value is found only at the first level, and a key
// component that is "." or ".." or holds "/" matches nothing. When a key on
// the way is found but cannot be opened (its directory cannot be made, say),
// the search ends with null and that error in openError.
std::unique_ptr<NodeIterator> FindPath(const NodePtr& key, Sort sort, const String& path,
                                       Error& openError);

// Whether name may name a key: one that is "." or ".." or holds "/" would
// reach outside the directory or element it lies in.
bool IsAllowedKeyName(const String& name);

}  // namespace Common::Registry
