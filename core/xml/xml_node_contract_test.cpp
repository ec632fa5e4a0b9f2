// The element tree and its operations, and the Base64 text of an element
// read as a file, as their headers describe them.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/error_codes.h"
#include "testing/assertion_log.h"
#include "testing/exact_tree.h"
#include "xml/base64_text.h"
#include "xml/xml_node.h"

namespace {

using XmlTesting::Exact;

// An element whose pieces are the texts given, with a leaf child between
// each two of them named c1, c2, ...
std::unique_ptr<xml_node> WithPieces(const std::vector<String>& pieces) {
  auto element = std::make_unique<xml_node>("r");
  // A new element already has its one piece, so Text[0] can be assigned; pieces itself must hold
  // at least one text.
  element->Text[0] = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) {
    // Inserting at Text.size() appends the child and adds an empty last piece, which the next
    // statement fills. For the texts x and y, Text goes from {x} to {x, ""} to {x, y}.
    xml_node_insert_child(element.get(), element->Text.size(),
                          std::make_unique<xml_node>("c" + std::to_string(i)));
    element->Text.back() = pieces[i];
  }
  return element;
}

TEST(XmlNodeContract, ANewElementHasOneEmptyPieceAndNoParent) {
  const xml_node element("e");
  EXPECT_EQ(element.Name, "e");
  EXPECT_EQ(element.Text, std::vector<String>{String()});
  EXPECT_TRUE(element.Children.empty());
  EXPECT_TRUE(element.Attributes.empty());
  EXPECT_EQ(element.Parent, nullptr);
  // A default-made element keeps the same rule, one piece more than children, so Text.back() is
  // valid from the start.
  EXPECT_EQ(xml_node().Text.size(), 1u);

  auto parent = std::make_unique<xml_node>("p");
  for (int i = 0; i < 3; ++i) {
    xml_node_insert_child(parent.get(), parent->Text.size(), std::make_unique<xml_node>("c"));
  }
  EXPECT_EQ(Exact(parent.get()), "p('' c('') '' c('') '' c('') '')");
}

// Positions count pieces, not children, so 0 and 1 both make the new child the first one. At 0 the
// new empty piece goes before 'x', which then follows the child; at 1 it goes after 'x', which
// stays in front.
TEST(XmlNodeContract, InsertingPlacesTheChildAndANewPieceAtTheTextPosition) {
  struct Case {
    size_t Position;
    std::string Tree;
  };
  const Case cases[] = {
      {0, "r('' n('') 'x' c1('') 'y')"},
      {1, "r('x' n('') '' c1('') 'y')"},
      {2, "r('x' c1('') 'y' n('') '')"},
  };
  for (const Case& c : cases) {
    auto element = WithPieces({u"x", u"y"});
    auto child = std::make_unique<xml_node>("n");
    // The move below empties child, so the address is kept for checking Parent.
    const xml_node* inserted = child.get();
    xml_node_insert_child(element.get(), c.Position, std::move(child));
    EXPECT_EQ(Exact(element.get()), c.Tree) << "position " << c.Position;
    EXPECT_EQ(inserted->Parent, element.get());
  }

  // Past the end is a caller's fault: reported, and the child appended.
  Testing::AssertionLog assertions;
  // Text has one piece here, so position 5 is cut to 1, the same as appending.
  auto element = WithPieces({u"x"});
  xml_node_insert_child(element.get(), 5, std::make_unique<xml_node>("n"));
  EXPECT_EQ(assertions.Take().size(), 1u);
  EXPECT_EQ(Exact(element.get()), "r('x' n('') '')");
}

TEST(XmlNodeContract, AttributesIterateInUnsignedByteOrderOfTheirNames) {
  xml_node element("e");
  for (const char* name : {"b", "a", "B", "ab", "\x80", "_", "A"}) {
    xml_node_set_attribute(&element, name, u"v");
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : element.Attributes) {
    names.push_back(name);
  }
  // In hex, upper case (41, 42) comes before the underscore (5F) and lower case (61, 62), and a
  // name before a longer one that it begins. Taken as a signed char, 80 would be -128 and come
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "_", "a", "ab", "b", "\x80"}));

  // Setting again replaces the value in place.
  xml_node_set_attribute(&element, "a", u"new");
  EXPECT_EQ(element.Attributes.size(), 7u);
  EXPECT_EQ(element.Attributes.at("a"), u"new");
}

TEST(XmlNodeContract, FindAndGetTellAMissingAttributeFromAnEmptyOne) {
  xml_node element("e");
  xml_node_set_attribute(&element, "empty", u"");
  xml_node_set_attribute(&element, "full", u"value");
  const xml_node& constant = element;

  EXPECT_EQ(xml_node_find_attribute(&element, "missing"), element.Attributes.end());
  EXPECT_EQ(xml_node_find_attribute(&constant, "missing"), constant.Attributes.end());
  // Neither a prefix nor another letter case matches: names are compared whole, byte by byte.
  EXPECT_EQ(xml_node_find_attribute(&element, "ful"), element.Attributes.end());
  EXPECT_EQ(xml_node_find_attribute(&element, "Full"), element.Attributes.end());
  const auto found = xml_node_find_attribute(&constant, "full");
  ASSERT_NE(found, constant.Attributes.end());
  EXPECT_EQ(found->second, u"value");

  EXPECT_EQ(xml_node_get_attribute(&element, "missing", u"fallback"), u"fallback");
  // The fallback stands in only for a missing name; an empty value that is present comes back
  // empty.
  EXPECT_EQ(xml_node_get_attribute(&element, "empty", u"fallback"), u"");
  EXPECT_EQ(xml_node_get_attribute(&element, "full", u"fallback"), u"value");
}

TEST(XmlNodeContract, RemovingAChildJoinsTheTextsAroundIt) {
  struct Case {
    std::vector<String> Pieces;
    size_t Removed;  // index of the child
    std::string Tree;
  };
  // Removing child j joins pieces j and j + 1 and drops at most one space. For "a " and " b" the
  // left piece loses its last space, giving "a" + " b"; with "  b" on the right, two spaces
  // remain. A leading space on the right goes only when the left piece is empty and j is 0, so
  // 'x', '', ' y' keeps its space when child 1 goes.
  const Case cases[] = {
      // A space that would end the element's last text goes.
      {{u"x ", u""}, 0, "r('x')"},
      // Two spaces that would meet become one.
      {{u"a ", u" b"}, 0, "r('a b')"},
      {{u"a ", u"  b"}, 0, "r('a  b')"},
      // An empty first piece does not keep the space that begins the next.
      {{u"", u" b"}, 0, "r('b')"},
      {{u"", u" b", u"z"}, 0, "r('b' c2('') 'z')"},
      // An empty piece inside the element keeps what stands before it.
      {{u"a ", u"", u"z"}, 0, "r('a ' c2('') 'z')"},
      {{u"x", u"", u" y"}, 1, "r('x' c1('') ' y')"},
      {{u"p", u"a ", u""}, 1, "r('p' c1('') 'a')"},
      {{u"a", u" b"}, 0, "r('a b')"},
      {{u"a ", u"b"}, 0, "r('a b')"},
      {{u"", u""}, 0, "r('')"},
      {{u" ", u" "}, 0, "r(' ')"},
  };
  for (const Case& c : cases) {
    auto element = WithPieces(c.Pieces);
    const xml_node* child = element->Children[c.Removed].get();
    // Taken before the removal, since afterwards the tree no longer shows which case failed.
    const std::string before = Exact(element.get());
    // Ownership passes to removed, which keeps the node alive for the checks on it below.
    std::unique_ptr<xml_node> removed = xml_node_remove_child(element.get(), child);
    ASSERT_EQ(removed.get(), child) << before;
    EXPECT_EQ(removed->Parent, nullptr) << before;
    EXPECT_EQ(Exact(element.get()), c.Tree) << before;
  }
}

TEST(XmlNodeContract, RemovingAStrangerChangesNothing) {
  auto element = WithPieces({u"x ", u" y"});
  auto other = WithPieces({u"", u""});
  const std::string before = Exact(element.get());
  // This child is also named c1, so the match has to be by address, not by name.
  EXPECT_EQ(xml_node_remove_child(element.get(), other->Children[0].get()), nullptr);
  EXPECT_EQ(xml_node_remove_child(element.get(), element.get()), nullptr);
  EXPECT_EQ(xml_node_remove_child(element.get(), nullptr), nullptr);
  EXPECT_EQ(Exact(element.get()), before);
}

TEST(XmlNodeContract, FreeingEmptiesTheElementAndKeepsItsPlace) {
  auto parent = WithPieces({u"a", u"b"});
  xml_node* element = parent->Children[0].get();
  xml_node_set_attribute(element, "k", u"v");
  element->Text[0] = u"text";
  xml_node_insert_child(element, 1, WithPieces({u"deep", u"er"}));

  xml_free_node(element);
  // xml_free_node leaves Parent alone, and the node stays in its parent's Children. Its name is
  // cleared too, so it shows below as a nameless ('').
  EXPECT_EQ(element->Parent, parent.get());
  EXPECT_EQ(Exact(parent.get()), "r('a' ('') 'b')");
  // The subtree went with it; the sanitizers see a leak or a double release.
}

// The element is destroyed on return, so the file must be readable without the element or its
// Text.
std::unique_ptr<ri_file> Decode(const String& piece0) {
  xml_node element("b");
  element.Text[0] = piece0;
  return xml_decode_base64_text(&element);
}

std::string ReadAll(ri_file& file) {
  std::string bytes;
  // Two bytes at a time make longer contents take several reads: "ABC" comes as "AB", "C" and then
  // 0 bytes.
  char buffer[2];
  for (;;) {
    // Set to a nonzero value before each call, so the loop ends only if Read itself writes 0.
    uint64_t done = 7;
    file.Read(buffer, sizeof buffer, done);
    if (done == 0) {
      return bytes;
    }
    bytes.append(buffer, done);
  }
}

TEST(XmlBase64TextContract, DecodesPieceZeroStrictlyOrGivesNoFile) {
  struct Case {
    String Text;
    bool Decodes;
    std::string Bytes;
  };
  // Four characters carry three bytes, so QUJD gives ABC; QUI= gives two, and is refused without
  // its padding. Empty text is valid and gives a file of no bytes, not a null one.
  const Case cases[] = {
      {u"QUJD", true, "ABC"},
      {u"QUI=", true, "AB"},
      {u"QUI", false, ""},
      {u" Q U\r\nJ\tD\n", true, "ABC"},
      {u"", true, ""},
      {u"  \r\n", true, ""},
      {u"QUJD!", false, ""},
      {u"QU-D", false, ""},
      {u"QUJ\u00C4", false, ""},
      {u"QQ==QQ==", false, ""},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<ri_file> file = Decode(c.Text);
    // Narrows each UTF-16 unit to one byte, for messages only.
    const std::string what(c.Text.begin(), c.Text.end());
    if (!c.Decodes) {
      EXPECT_EQ(file, nullptr) << what;
      continue;
    }
    ASSERT_NE(file, nullptr) << what;
    EXPECT_FALSE(file->HasError()) << what;
    EXPECT_EQ(file->GetSize(), c.Bytes.size()) << what;
    EXPECT_EQ(ReadAll(*file), c.Bytes) << what;
  }

  // Only the text before the first child counts.
  xml_node element("b");
  element.Text[0] = u"QQ==";
  xml_node_insert_child(&element, 1, std::make_unique<xml_node>("c"));
  element.Text[1] = u"not base64!";
  const std::unique_ptr<ri_file> file = xml_decode_base64_text(&element);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(*file), "A");
}

TEST(XmlBase64TextContract, ReadsAndSeeksLikeAFileOverTheBytes) {
  const std::unique_ptr<ri_file> file = Decode(u"QUJD");
  ASSERT_NE(file, nullptr);
  char buffer[10] = {};
  uint64_t done = 99;
  file->Read(buffer, sizeof buffer, done);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(std::string(buffer, 3), "ABC");
  file->Read(buffer, sizeof buffer, done);
  EXPECT_EQ(done, 0u);

  EXPECT_EQ(file->SeekEnd(-1), 2u);
  file->Read(buffer, sizeof buffer, done);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(buffer[0], 'C');

  // The position is unsigned 64-bit and may lie outside the file: -5 is kept as 2^64 - 5, where a
  // read gives nothing. Adding 6 then wraps round to 1, the place of 'B'.
  EXPECT_EQ(file->SeekSet(-5), static_cast<uint64_t>(-5));
  file->Read(buffer, sizeof buffer, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->SeekCur(6), 1u);
  file->Read(buffer, 1, done);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(buffer[0], 'B');
  EXPECT_EQ(file->SeekSet(100), 100u);
  file->Read(buffer, sizeof buffer, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->Rewind(), 0u);
  file->Read(buffer, 0, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->GetSize(), 3u);
  EXPECT_FALSE(file->HasError());

  // Locks are not supported; once an error is held nothing is read.
  file->LockShared(0, 1, false);
  ASSERT_TRUE(file->HasError());
  EXPECT_EQ(file->GetLastError().GetCode(), FileErrorNotSupported);
  // Back at the start there are bytes to read, so the 0 below comes from the held error and not
  // from the end of the file.
  file->Rewind();
  file->Read(buffer, sizeof buffer, done);
  EXPECT_EQ(done, 0u);
}

}  // namespace
