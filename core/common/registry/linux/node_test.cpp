#include "node.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "common/registry/registry_errors.h"
#include "testing/assertion_log.h"
#include "testing/fake_items.h"

namespace Common::Registry {
namespace {

using RegistryTesting::FakeItem;
using RegistryTesting::FakeStorage;

// A registry over a fake tree: root, key "Settings" holding the value
// "Port" and the key "Deep", which holds the value "Level".
class NodeTree : public ::testing::Test {
 protected:
  NodeTree() {
    auto& settings = Storage.Root.Add(KEY, u"Settings");
    settings.Add(VALUE, u"Port").Text = u"8765";
    settings.Add(KEY, u"Deep").Add(VALUE, u"Level");
    Root = std::make_shared<Node>(u"root", nullptr,
                                  std::make_unique<FakeItem>(&Storage.Root, &Storage));
  }

  NodePtr Open(const NodePtr& from, Sort sort, const String& path) {
    std::unique_ptr<NodeIterator> entry = FindPath(from, sort, path, Ignored);
    NodePtr node;
    if (!entry || entry->GetNode(node)) {
      return nullptr;
    }
    return node;
  }

  Error DeleteAt(const NodePtr& from, const String& path) {
    std::unique_ptr<NodeIterator> entry = FindPath(from, KEY, path, Ignored);
    return entry ? entry->Delete() : Error(0xDEAD, TALVERN_LOCATION);
  }

  FakeStorage Storage;
  NodePtr Root;
  Error Ignored;
};

TEST_F(NodeTree, OpensOfOneEntryShareOneNodeNamedAsStored) {
  NodePtr first = Open(Root, KEY, u"SETTINGS");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetName(), u"Settings");
  NodePtr held;
  bool existed = false;
  ASSERT_FALSE(TryHoldChild(Root, KEY, u"settings", held, existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(held, first);

  // Once every holder let it go, a new node stands for the entry, and
  // later opens share that one again.
  std::weak_ptr<Node> gone = first;
  first.reset();
  held.reset();
  EXPECT_TRUE(gone.expired());
  NodePtr again = Open(Root, KEY, u"Settings");
  ASSERT_TRUE(again);
  EXPECT_EQ(Open(Root, KEY, u"settings"), again);
}

TEST_F(NodeTree, CreatingAChildThatIsMissingAddsItOnce) {
  NodePtr settings = Open(Root, KEY, u"Settings");
  NodePtr created;
  bool existed = true;
  ASSERT_FALSE(TryHoldChild(settings, VALUE, u"Host", created, existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(created->GetName(), u"Host");
  NodePtr found;
  ASSERT_FALSE(TryHoldChild(settings, VALUE, u"HOST", found, existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(found, created);
  // A key and a value of one name are two children.
  ASSERT_FALSE(TryHoldChild(settings, KEY, u"Host", found, existed));
  EXPECT_FALSE(existed);
  EXPECT_NE(found, created);
  EXPECT_EQ(Storage.Root.Children[0]->Children.size(), 4u);
}

TEST_F(NodeTree, PathsFollowKeysAndFindValuesAtTheirLastComponentOnly) {
  struct Case {
    Sort Sought;
    String Path;
    bool Found;
    String Name;
    bool Asserts;
  };
  const Case cases[] = {
      {KEY, u"Settings", true, u"Settings", false},
      {KEY, u"settings\\DEEP", true, u"Deep", false},
      {KEY, u"Settings\\", true, u"Settings", false},
      {KEY, u"Settings\\Deep\\", true, u"Deep", false},
      {KEY, u"Settings\\\\Deep", false, u"", true},
      {KEY, u"\\Settings", false, u"", true},
      {KEY, u"", false, u"", true},
      {KEY, u"Settings\\Port", false, u"", false},
      {KEY, u"Missing\\Deep", false, u"", false},
      {VALUE, u"Settings", false, u"", false},
      {VALUE, u"Settings\\Port", false, u"", false},
  };
  NodePtr settings = Open(Root, KEY, u"Settings");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Path.begin(), c.Path.end()));
    ::Testing::AssertionLog assertions;
    std::unique_ptr<NodeIterator> entry = FindPath(Root, c.Sought, c.Path, Ignored);
    ASSERT_EQ(entry != nullptr, c.Found);
    if (entry) {
      EXPECT_EQ(entry->GetName(), c.Name);
    }
    EXPECT_EQ(assertions.Take().size(), c.Asserts ? 1u : 0u);
  }
  std::unique_ptr<NodeIterator> port = FindPath(settings, VALUE, u"port", Ignored);
  ASSERT_TRUE(port);
  EXPECT_EQ(port->GetName(), u"Port");
  EXPECT_EQ(port->GetSort(), VALUE);
}

// A key named "." or "..", or holding "/", would name a file outside the
// directory it lies in. Such a key is never created nor found, at any
// level; a value may carry such a name.
TEST_F(NodeTree, KeyNamesThatLeaveTheirContainerAreRefused) {
  const String names[] = {u".", u"..", u"a/b", u"/", u"../x", u"x/"};
  NodePtr settings = Open(Root, KEY, u"Settings");
  for (const String& name : names) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    Storage.Root.Add(KEY, name);
    for (const NodePtr& parent : {Root, settings}) {
      NodePtr node;
      bool existed = false;
      Error error = TryHoldChild(parent, KEY, name, node, existed);
      EXPECT_EQ(error.GetCode(), RegistryErrorNotSupported);
      EXPECT_FALSE(node);
    }
    EXPECT_FALSE(FindPath(Root, KEY, name, Ignored));
    EXPECT_FALSE(FindPath(Root, KEY, name + u"\\Deep", Ignored));
    NodePtr value;
    bool existed = false;
    EXPECT_FALSE(TryHoldChild(settings, VALUE, name, value, existed));
  }
  EXPECT_EQ(Storage.Root.Children[0]->Children.size(), 2u + std::size(names));
}

TEST_F(NodeTree, DeletingAKeyInvalidatesEveryOpenNodeBelowIt) {
  NodePtr settings = Open(Root, KEY, u"Settings");
  NodePtr port = Open(settings, VALUE, u"Port");
  NodePtr deep = Open(settings, KEY, u"Deep");
  NodePtr level = Open(deep, VALUE, u"Level");
  std::unique_ptr<NodeIterator> listing = CreateNodeIterator(settings);
  ASSERT_TRUE(port && deep && level && listing);
  ASSERT_TRUE(LockProps(level));

  ASSERT_FALSE(DeleteAt(Root, u"Settings"));

  EXPECT_TRUE(Storage.Root.Children.empty());
  for (const NodePtr& node : {settings, port, deep, level}) {
    EXPECT_TRUE(node->IsDeleted());
    EXPECT_FALSE(LockProps(node));
    EXPECT_FALSE(CreateNodeIterator(node));
  }
  EXPECT_EQ(level->GetName(), u"Level");
  // Children go first: an item is dropped only after those below it.
  EXPECT_EQ(Storage.MarkedDeleted, (std::vector<String>{u"Level", u"Deep", u"Port", u"Settings"}));
  EXPECT_EQ(Storage.LiveItems, 1);
  EXPECT_FALSE(listing->IsValid());
  EXPECT_EQ(listing->GetName(), u"");
  NodePtr node;
  EXPECT_EQ(listing->GetNode(node).GetCode(), RegistryErrorDeletedItem);
  EXPECT_EQ(listing->Delete().GetCode(), RegistryErrorDeletedItem);
  bool existed = false;
  EXPECT_EQ(TryHoldChild(deep, VALUE, u"New", node, existed).GetCode(), RegistryErrorDeletedItem);
  EXPECT_FALSE(FindPath(settings, VALUE, u"Port", Ignored));
}

TEST_F(NodeTree, AStaleIteratorOnADeletedEntryRefusesIt) {
  NodePtr settings = Open(Root, KEY, u"Settings");
  std::unique_ptr<NodeIterator> stale = FindPath(Root, KEY, u"Settings", Ignored);
  ASSERT_FALSE(DeleteAt(Root, u"Settings"));
  NodePtr node;
  EXPECT_EQ(stale->Delete().GetCode(), RegistryErrorDeletedEntry);
  EXPECT_EQ(stale->GetNode(node).GetCode(), RegistryErrorDeletedEntry);
  Storage.Root.Add(KEY, u"Settings");
  // The entry is back in storage, but the node it had stays deleted.
  EXPECT_EQ(stale->Delete().GetCode(), RegistryErrorDeletedItem);
  EXPECT_EQ(stale->GetNode(node).GetCode(), RegistryErrorDeletedEntry);
  EXPECT_FALSE(Open(Root, KEY, u"Settings"));
}

// When the storage fails to remove an entry, the entry is still there, and
// its open nodes keep what they hold.
TEST_F(NodeTree, AFailedDeleteKeepsTheOpenNodes) {
  NodePtr settings = Open(Root, KEY, u"Settings");
  NodePtr port = Open(settings, VALUE, u"Port");
  Storage.DeleteFailure = Error(0x40008, TALVERN_LOCATION);
  EXPECT_EQ(DeleteAt(Root, u"Settings").GetCode(), 0x40008u);
  EXPECT_FALSE(settings->IsDeleted());
  std::unique_ptr<NodeHold> hold = LockProps(port);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->Props().GetText(), u"8765");
  EXPECT_TRUE(Storage.MarkedDeleted.empty());
}

// One thread reads a value while another deletes its key: the delete waits
// for the read's hold and then frees the storage, which the reader never
// touches again (the sanitizers watch both).
TEST_F(NodeTree, AValueReadWhileItsKeyIsDeletedNeverSeesFreedStorage) {
  for (int round = 0; round < 50; ++round) {
    Storage.Root.Add(KEY, u"Doomed").Add(VALUE, u"Value").Text = u"text";
    NodePtr value = Open(Root, KEY, u"Doomed");
    ASSERT_TRUE(value);
    value = Open(value, VALUE, u"Value");
    ASSERT_TRUE(value);
    std::latch reading(1);
    int reads = 0;
    std::thread reader([&] {
      for (;; ++reads) {
        std::unique_ptr<NodeHold> hold = LockProps(value);
        if (reads == 0) {
          reading.count_down();
        }
        if (!hold) {
          return;
        }
        EXPECT_EQ(hold->Props().GetText(), u"text");
        hold->Props().SetAttribute(u"type", u"TString");
      }
    });
    reading.wait();
    ASSERT_FALSE(DeleteAt(Root, u"Doomed"));
    reader.join();
    EXPECT_TRUE(value->IsDeleted());
  }
}

}  // namespace
}  // namespace Common::Registry
