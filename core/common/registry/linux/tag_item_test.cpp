// The item of one element of a key file, over trees built by hand.
#include "tag_item.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/registry/registry_errors.h"
#include "common/utf_conversion.h"

namespace {

using Common::Registry::CreateTagItem;
using Common::Registry::ItemIterator;
using Common::Registry::ItemProps;
using Common::Registry::KEY;
using Common::Registry::Sort;
using Common::Registry::VALUE;

// Builds small element trees by hand, runs the items from CreateTagItem over them and compares the
// outcome with the nodes themselves. Items, iterators and properties work on the nodes that Tree
// owns, so a change made through one shows at once in the tree. Tests start from a new Tree
// because edits and the modified flag stay in it. Append reads the raw pointer before the move,
// since afterwards the parent owns the node and the local pointer is empty.
xml_node* Append(xml_node* parent, const char* elementName, const char16_t* name = nullptr) {
  auto child = std::make_unique<xml_node>(elementName);
  if (name != nullptr) {
    child->Attributes["name"] = name;
  }
  xml_node* added = child.get();
  xml_node_insert_child(parent, parent->Text.size(), std::move(child));
  return added;
}

// <registry name="Root">
//   <value name="b" type="TString">"x"</value>
//   <key name="Sub"><value name="inner"/></key>
//   <setting name="Odd"/>
//   <key/>
//   <value/>
// </registry>
struct Tree {
  Tree() : Root(std::make_unique<xml_node>("registry")) {
    Root->Attributes["name"] = u"Root";
    Value = Append(Root.get(), "value", u"b");
    Value->Attributes["type"] = u"TString";
    // Indexing piece 0 relies on a new node already holding one text piece, as an element without
    // children does.
    Value->Text[0] = u"\"x\"";
    Sub = Append(Root.get(), "key", u"Sub");
    Append(Sub, "value", u"inner");
    // Assigned after the child is in place: one child needs two pieces, the text before it and the
    // text after it.
    Sub->Text = {u"\n\t\t", u"\n\t"};
    Append(Root.get(), "setting", u"Odd");
    Append(Root.get(), "key");
    Append(Root.get(), "value");
    // The item borrows both the root and the document state, so the Tree must stay where it is;
    // the mutex in Document already rules out copying and moving it.
    Item = CreateTagItem(Root.get(), &Document);
  }

  std::vector<std::pair<std::string, Sort>> Listing(Common::Registry::Item& item) {
    std::vector<std::pair<std::string, Sort>> children;
    const std::unique_ptr<ItemIterator> iterator = item.CreateIterator();
    for (; iterator->IsValid(); iterator->Next()) {
      children.emplace_back(Utf16ToUtf8(iterator->GetName()), iterator->GetSort());
    }
    return children;
  }

  // An iterator standing on the child at index.
  std::unique_ptr<ItemIterator> IteratorAt(size_t index) {
    // The steps do not ask IsValid, so index must name an existing child: 0 to 4 in a new Tree.
    std::unique_ptr<ItemIterator> iterator = Item->CreateIterator();
    for (size_t i = 0; i < index; ++i) {
      iterator->Next();
    }
    return iterator;
  }

  // Declared before Item because members are destroyed in reverse order: the item goes first,
  // while the nodes and the document state it points to still exist.
  std::unique_ptr<xml_node> Root;
  xml_node* Value;
  xml_node* Sub;
  Common::Registry::TagDocument Document;
  std::unique_ptr<Common::Registry::Item> Item;
};

using Children = std::vector<std::pair<std::string, Sort>>;

TEST(TagItem, ListsEveryChildElementInDocumentOrder) {
  Tree tree;
  // Only "value" elements are values; a child without "name" has an empty name.
  EXPECT_EQ(tree.Listing(*tree.Item),
            (Children{{"b", VALUE}, {"Sub", KEY}, {"Odd", KEY}, {"", KEY}, {"", VALUE}}));
  // A child's item lists the child's own children.
  const std::unique_ptr<ItemIterator> iterator = tree.IteratorAt(1);
  std::unique_ptr<Common::Registry::Item> subItem;
  ASSERT_TRUE(iterator->GetItem(subItem).IsEmpty());
  ASSERT_NE(subItem, nullptr);
  EXPECT_EQ(tree.Listing(*subItem), (Children{{"inner", VALUE}}));
  // An element without children still gives an iterator.
  xml_node empty("key");
  // The item is a temporary that ends with this statement, so the iterator has to work without the
  // item that made it.
  const std::unique_ptr<ItemIterator> none =
      CreateTagItem(&empty, &tree.Document)->CreateIterator();
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->IsValid());
  EXPECT_FALSE(tree.Document.Modified);
}

TEST(TagItem, CreateSubitemAppendsANamedElementWithOneEmptyText) {
  Tree tree;
  // Both passes add to one tree under the same name, so a name already taken by another element is
  // accepted. KEY comes last, which the final check on the listing depends on.
  const std::pair<Sort, const char*> sorts[] = {{VALUE, "value"}, {KEY, "key"}};
  for (const auto& [sort, elementName] : sorts) {
    SCOPED_TRACE(elementName);
    const size_t before = tree.Root->Children.size();
    std::unique_ptr<Common::Registry::Item> created;
    ASSERT_TRUE(tree.Item->CreateSubitem(sort, u"New", created).IsEmpty());
    ASSERT_NE(created, nullptr);
    ASSERT_EQ(tree.Root->Children.size(), before + 1);
    const xml_node& element = *tree.Root->Children.back();
    EXPECT_EQ(element.Name, elementName);
    EXPECT_EQ(element.Attributes, (xml_node::attribute_map{{"name", u"New"}}));
    EXPECT_EQ(element.Text, std::vector<String>{String()});
    EXPECT_EQ(element.Parent, tree.Root.get());
    // An element with n children has n + 1 text pieces, so adding a child must add a piece too:
    // after the first pass there are 6 children and 7 pieces.
    EXPECT_EQ(tree.Root->Text.size(), tree.Root->Children.size() + 1);
    // The item handed out is the new element's.
    created->CreateProps()->SetText(u"\"t\"");
    EXPECT_EQ(element.Text[0], u"\"t\"");
  }
  EXPECT_EQ(tree.Listing(*tree.Item).back(), std::make_pair(std::string("New"), KEY));
}

TEST(TagItem, DeleteInvalidatesTheChildBeforeRemovingIt) {
  Tree tree;
  const std::unique_ptr<ItemIterator> iterator = tree.IteratorAt(1);
  int calls = 0;
  const Common::Error error = iterator->Delete([&] {
    // The count shows that the callback runs exactly once. A failed ASSERT below leaves only this
    // lambda, so the checks after Delete still run.
    ++calls;
    // Open items of the child still point into a live element.
    ASSERT_EQ(tree.Root->Children.size(), 5u);
    EXPECT_EQ(tree.Root->Children[1].get(), tree.Sub);
    EXPECT_EQ(tree.Sub->Children.size(), 1u);
  });
  ASSERT_TRUE(error.IsEmpty());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(tree.Listing(*tree.Item),
            (Children{{"b", VALUE}, {"Odd", KEY}, {"", KEY}, {"", VALUE}}));
  EXPECT_EQ(tree.Root->Text.size(), tree.Root->Children.size() + 1);
  // The position now holds the child that followed.
  ASSERT_TRUE(iterator->IsValid());
  // Index 1 held "Sub" and now holds "Odd" without a call to Next. A loop that deletes must
  // therefore not step after a delete, or it would skip a child.
  EXPECT_EQ(iterator->GetName(), u"Odd");
}

TEST(TagItem, DeletingAChildNoLongerThereFails) {
  Tree tree;
  const std::unique_ptr<ItemIterator> stale = tree.IteratorAt(4);
  // A second iterator removes the last child, leaving positions 0 to 3. Nothing moves into
  // position 4, so the stale iterator stands past the end and its delete has to fail without
  // removing another child.
  ASSERT_TRUE(tree.IteratorAt(4)->Delete([] {}).IsEmpty());
  const Common::Error error = stale->Delete([] {});
  EXPECT_EQ(error.GetCode(), Common::RegistryErrorRemoveTag);
  EXPECT_EQ(error.GetText(), u"Failed to remove the tag.");
  EXPECT_EQ(tree.Root->Children.size(), 4u);
}

TEST(TagItem, PropsReadAndWriteTheAttributesAndTheFirstText) {
  Tree tree;
  const std::unique_ptr<ItemIterator> iterator = tree.IteratorAt(0);
  std::unique_ptr<Common::Registry::Item> valueItem;
  ASSERT_TRUE(iterator->GetItem(valueItem).IsEmpty());
  const std::unique_ptr<ItemProps> props = valueItem->CreateProps();
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(props->GetAttribute(u"type"), u"TString");
  EXPECT_EQ(props->GetAttribute(u"name"), u"b");
  EXPECT_EQ(props->GetAttribute(u"missing"), u"");
  EXPECT_EQ(props->GetText(), u"\"x\"");
  // Attribute names keep the low byte of each unit: U+0174 is 't'.
  props->SetAttribute(u"\u0174ype", u"Tdword");
  props->SetText(u"\"8765\"");
  // Still two attributes: the write replaced the existing "type" instead of adding an entry under
  // the wide name.
  EXPECT_EQ(tree.Value->Attributes, (xml_node::attribute_map{{"name", u"b"}, {"type", u"Tdword"}}));
  EXPECT_EQ(tree.Value->Text, std::vector<String>{u"\"8765\""});

  // Only piece 0 belongs to the element's own text.
  const std::unique_ptr<ItemProps> subProps =
      CreateTagItem(tree.Sub, &tree.Document)->CreateProps();
  EXPECT_EQ(subProps->GetText(), u"\n\t\t");
  subProps->SetText(u"t");
  // The piece after the child is unchanged, so setting the text neither joins the pieces nor drops
  // the layout around children.
  EXPECT_EQ(tree.Sub->Text, (std::vector<String>{u"t", u"\n\t"}));
}

TEST(TagItem, OnlyChangingOperationsSetTheModifiedFlag) {
  Tree tree;
  // Run receives the tree as an argument, so the table can be built once while the cases work on
  // separate trees.
  struct Case {
    const char* Name;
    bool Modifies;
    std::function<void(Tree&)> Run;
  };
  // Children are picked by position: 0 is the value "b" and 2 is the "setting" element.
  const Case cases[] = {
      {"listing and child items", false,
       [](Tree& t) {
         for (std::unique_ptr<ItemIterator> i = t.Item->CreateIterator(); i->IsValid(); i->Next()) {
           std::unique_ptr<Common::Registry::Item> child;
           ASSERT_TRUE(i->GetItem(child).IsEmpty());
           t.Listing(*child);
         }
       }},
      {"reading properties", false,
       [](Tree& t) {
         const std::unique_ptr<ItemProps> props =
             CreateTagItem(t.Value, &t.Document)->CreateProps();
         props->GetAttribute(u"type");
         props->GetText();
       }},
      {"MarkDeleted", false, [](Tree& t) { t.Item->MarkDeleted(); }},
      {"SetAttribute", true, [](Tree& t) { t.Item->CreateProps()->SetAttribute(u"type", u"x"); }},
      {"SetText", true, [](Tree& t) { t.Item->CreateProps()->SetText(u"x"); }},
      {"SetText through a child's item", true,
       [](Tree& t) {
         std::unique_ptr<Common::Registry::Item> child;
         ASSERT_TRUE(t.IteratorAt(0)->GetItem(child).IsEmpty());
         child->CreateProps()->SetText(u"x");
       }},
      {"CreateSubitem", true,
       [](Tree& t) {
         std::unique_ptr<Common::Registry::Item> created;
         ASSERT_TRUE(t.Item->CreateSubitem(KEY, u"k", created).IsEmpty());
       }},
      {"Delete", true, [](Tree& t) { ASSERT_TRUE(t.IteratorAt(2)->Delete([] {}).IsEmpty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Nothing here clears the flag, so a tree shared between cases would carry true from a
    // changing case into the ones after it.
    Tree fresh;
    c.Run(fresh);
    EXPECT_EQ(fresh.Document.Modified, c.Modifies);
  }
}

}  // namespace
