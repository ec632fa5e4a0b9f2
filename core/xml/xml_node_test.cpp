#include "xml/xml_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "common/assert_testing.h"
#include "testing/small_stack.h"

namespace {

std::unique_ptr<xml_node> Element(const char* name) { return std::make_unique<xml_node>(name); }

// An element whose pieces are the given texts, with one child named c<i>
// between each two; the children are returned in order.
std::vector<xml_node*> Fill(xml_node& element, const std::vector<String>& pieces) {
  std::vector<xml_node*> children;
  element.Text[0] = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) {
    auto child = Element(("c" + std::to_string(i - 1)).c_str());
    children.push_back(child.get());
    xml_node_insert_child(&element, element.Text.size(), std::move(child));
    element.Text.back() = pieces[i];
  }
  return children;
}

std::vector<std::string> ChildNames(const xml_node& element) {
  std::vector<std::string> names;
  for (const auto& child : element.Children) {
    names.push_back(child->Name);
  }
  return names;
}

TEST(XmlNode, ANewElementHasOneEmptyPieceAndAppendedChildrenEachAddOne) {
  xml_node root("r");
  EXPECT_EQ(root.Text, std::vector<String>{String()});
  EXPECT_TRUE(root.Children.empty());
  EXPECT_EQ(root.Parent, nullptr);
  for (const char* name : {"a", "b", "c"}) {
    xml_node_insert_child(&root, root.Text.size(), Element(name));
  }
  EXPECT_EQ(root.Text, std::vector<String>(4));
  EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& child : root.Children) {
    EXPECT_EQ(child->Parent, &root);
  }
}

TEST(XmlNode, InsertingAtEachTextPositionPlacesChildAndPiece) {
  struct Case {
    size_t Position;
    std::vector<std::string> Children;
    std::vector<String> Text;
  };
  // Starting from pieces "p0" c0 "p1" c1 "p2"; the new child is n.
  const Case cases[] = {
      {0, {"n", "c0", "c1"}, {u"", u"p0", u"p1", u"p2"}},
      {1, {"n", "c0", "c1"}, {u"p0", u"", u"p1", u"p2"}},
      {2, {"c0", "n", "c1"}, {u"p0", u"p1", u"", u"p2"}},
      {3, {"c0", "c1", "n"}, {u"p0", u"p1", u"p2", u""}},
  };
  for (const auto& c : cases) {
    xml_node root("r");
    Fill(root, {u"p0", u"p1", u"p2"});
    xml_node_insert_child(&root, c.Position, Element("n"));
    EXPECT_EQ(ChildNames(root), c.Children) << c.Position;
    EXPECT_EQ(root.Text, c.Text) << c.Position;
  }
}

TEST(XmlNode, InsertingPastTheEndAssertsAndAppends) {
  int assertions = 0;
  Common::Testing::SetAssertionObserver(
      [&](const char*, const char*, int, const char*) { ++assertions; });
  xml_node root("r");
  xml_node_insert_child(&root, 5, Element("n"));
  Common::Testing::SetAssertionObserver({});
  EXPECT_EQ(assertions, 1);
  EXPECT_EQ(ChildNames(root), std::vector<std::string>{"n"});
  EXPECT_EQ(root.Text.size(), 2u);
}

TEST(XmlNode, AppendingManyChildrenTakesLinearTime) {
  // A document of many small elements appends them one by one; growing the
  // sequences by one each time would take many seconds here.
  xml_node root("r");
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 200000; ++i) {
    xml_node_insert_child(&root, root.Text.size(), Element("c"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(root.Children.size(), 200000u);
  EXPECT_EQ(root.Text.size(), 200001u);
}

TEST(XmlNode, AttributesIterateInByteOrderOfTheirNames) {
  xml_node element("e");
  for (const char* name : {"b", "a", "B", "ab", "\xC3\xA9", "_"}) {
    xml_node_set_attribute(&element, name, u"v");
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : element.Attributes) {
    names.push_back(name);
  }
  // Bytes above 0x7F are unsigned, so they sort after ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "ab", "b", "\xC3\xA9"}));
}

TEST(XmlNode, GetAttributeGivesTheValueOrTheFallback) {
  xml_node element("e");
  xml_node_set_attribute(&element, "empty", u"");
  xml_node_set_attribute(&element, "set", u"first");
  xml_node_set_attribute(&element, "set", u"second");
  EXPECT_EQ(xml_node_get_attribute(&element, "empty", u"fallback"), u"");
  EXPECT_EQ(xml_node_get_attribute(&element, "set", u"fallback"), u"second");
  EXPECT_EQ(xml_node_get_attribute(&element, "missing", u"fallback"), u"fallback");
  EXPECT_EQ(xml_node_get_attribute(&element, "Set", u"fallback"), u"fallback");
  EXPECT_EQ(xml_node_find_attribute(&element, "missing"), element.Attributes.end());
  EXPECT_EQ(xml_node_find_attribute(&element, "set")->second, u"second");
}

TEST(XmlNode, RemovingAChildMergesTheTextsAroundIt) {
  struct Case {
    std::vector<String> Pieces;  // before removal, children between them
    size_t Child;
    std::vector<String> Text;  // after removal
  };
  const Case cases[] = {
      // A doubled space between the two pieces is dropped.
      {{u"a ", u" b"}, 0, {u"a b"}},
      // A space that would end the element's text is dropped.
      {{u"x ", u""}, 0, {u"x"}},
      // ...but kept when another child follows the empty piece.
      {{u"x ", u"", u"y"}, 0, {u"x ", u"y"}},
      // An empty first piece: the second loses its leading space.
      {{u"", u" b"}, 0, {u"b"}},
      {{u"", u" b", u""}, 0, {u"b", u""}},
      // Not the first piece: the space stays.
      {{u"a", u"", u" c"}, 1, {u"a", u" c"}},
      {{u"a", u"b"}, 0, {u"ab"}},
      {{u"a ", u"b"}, 0, {u"a b"}},
      {{u"a", u" b"}, 0, {u"a b"}},
      {{u"", u""}, 0, {u""}},
      {{u"p", u"q", u"r"}, 1, {u"p", u"qr"}},
  };
  for (const auto& c : cases) {
    xml_node root("r");
    const auto children = Fill(root, c.Pieces);
    std::unique_ptr<xml_node> taken = xml_node_remove_child(&root, children[c.Child]);
    ASSERT_EQ(taken.get(), children[c.Child]);
    EXPECT_EQ(taken->Parent, nullptr);
    EXPECT_EQ(root.Text, c.Text) << c.Child;
    EXPECT_EQ(root.Children.size(), c.Pieces.size() - 2);
  }
}

TEST(XmlNode, RemovingAStrangerChangesNothing) {
  xml_node root("r");
  Fill(root, {u"a ", u" b"});
  xml_node stranger("c0");
  xml_node_insert_child(&stranger, 1, Element("inner"));
  EXPECT_EQ(xml_node_remove_child(&root, &stranger), nullptr);
  EXPECT_EQ(xml_node_remove_child(&root, stranger.Children[0].get()), nullptr);
  EXPECT_EQ(root.Text, (std::vector<String>{u"a ", u" b"}));
  EXPECT_EQ(root.Children.size(), 1u);
}

TEST(XmlNode, FreeingAnElementReleasesItsWholeSubtree) {
  xml_node root("r");
  xml_node_set_attribute(&root, "a", u"1");
  Fill(root, {u"x", u"y", u"z"});
  xml_node_insert_child(root.Children[0].get(), 1, Element("deep"));
  xml_node parent("p");
  root.Parent = &parent;
  xml_free_node(&root);
  EXPECT_TRUE(root.Name.empty());
  EXPECT_TRUE(root.Attributes.empty());
  EXPECT_TRUE(root.Children.empty());
  // Still a valid element: one piece more than children.
  EXPECT_EQ(root.Text, std::vector<String>{String()});
  EXPECT_EQ(root.Parent, &parent);
}

TEST(XmlNode, ReleasingAVeryDeepTreeDoesNotRecurse) {
  // A chain whose Parent pointers a caller never set, and a null child.
  const auto chain = [] {
    auto root = Element("a");
    xml_node* last = root.get();
    for (int i = 0; i < 100000; ++i) {
      last->Children.push_back(Element("a"));
      last->Text.emplace_back();
      last = last->Children.back().get();
    }
    last->Children.emplace_back();
    last->Text.emplace_back();
    return root;
  };
  auto tree = chain();
  Testing::RunOnASmallStack([&tree] { tree.reset(); });
  EXPECT_EQ(tree, nullptr);

  tree = chain();
  Testing::RunOnASmallStack([&tree] { xml_free_node(tree.get()); });
  EXPECT_TRUE(tree->Children.empty());
}

}  // namespace
