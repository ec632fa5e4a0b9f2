/*
 * Writes small trees with WriteBinaryXml and compares the result byte for byte. The local Write
 * runs a tree into a memory file, with an error set beforehand if asked, and returns the outcome,
 * the bytes and the error code together, while the cases about single writes use ShortWriteFile,
 * which logs write sizes and can run out of room. Trees are built by hand with AddChild, whose
 * returned pointer serves for further attributes and children.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "file/memfile.h"
#include "testing/assertion_log.h"
#include "testing/byte_pieces.h"
#include "testing/short_write_file.h"
#include "xml/binary_xml.h"
#include "xml/binary_xml_testing.h"

namespace {

using Testing::Bytes;
using Testing::Cat;
using Testing::Hex;
using Testing::S;

const Bytes Header = {0x42, 0x58, 0x4D, 0x4C, 0x01, 0x01};

struct Written {
  bool Ok;
  Bytes Data;
  uint32_t Code;
};

Written Write(const xml_node& root, Common::Error preset = {}) {
  auto file = Common::CreateMemoryFile();
  file->SetLastError(std::move(preset));
  const bool ok = WriteBinaryXml(root, *file);
  const uint8_t* data = file->GetData();
  // The pointer is tested first because a file that took no bytes, as with a preset error, may
  // have no buffer to point to.
  return {ok, data ? Bytes(data, data + file->GetSize()) : Bytes(), file->GetLastError().GetCode()};
}

xml_node* AddChild(xml_node& parent, std::string name) {
  auto child = std::make_unique<xml_node>(std::move(name));
  xml_node* added = child.get();
  xml_node_insert_child(&parent, parent.Text.size(), std::move(child));
  return added;
}

TEST(BinaryXmlWriter, ARootAloneIsTwelveBytes) {
  const Written written = Write(xml_node("r"));
  EXPECT_TRUE(written.Ok);
  EXPECT_EQ(Hex(written.Data), "42 58 4d 4c 01 01 00 01 72 00 01 00");
  EXPECT_EQ(written.Code, 0u);
}

TEST(BinaryXmlWriter, ElementAndAttributeNamesShareIdsAndAreWrittenOnce) {
  xml_node root("a");
  xml_node_set_attribute(&root, "a", u"x");
  root.Text[0] = u"t";
  xml_node* b = AddChild(root, "b");
  xml_node_set_attribute(b, "a", u"");
  xml_node_set_attribute(b, "c", u"");
  AddChild(*b, "a");
  AddChild(*b, "c");
  // Set only now, since piece 1 comes into being with the first child.
  root.Text[1] = u"u";
  const Bytes expected = Cat({Header,
                              {0x00, 0x01},
                              S("a"),
                              {0x01},  // root a, one attribute
                              {0x00, 0x01},
                              S("x"),  // a="x": id 0 again
                              {0x02, 0x01},
                              S("t"),  // two pieces, piece 0
                              {0x01, 0x01},
                              S("b"),
                              {0x02},        // child b, two attributes
                              {0x00, 0x00},  // a=""
                              {0x02, 0x01},
                              S("c"),
                              {0x00},                    // c="": new id 2
                              {0x03, 0x00},              // three pieces, piece 0 empty
                              {0x00, 0x00, 0x01, 0x00},  // child a by id alone
                              {0x00},                    // piece 1 of b
                              {0x02, 0x00, 0x01, 0x00},  // child c by id alone
                              {0x00},                    // piece 2 of b
                              {0x01},
                              S("u")});  // piece 1 of the root
  const Written written = Write(root);
  EXPECT_TRUE(written.Ok);
  EXPECT_EQ(Hex(written.Data), Hex(expected));
}

TEST(BinaryXmlWriter, VarintsTakeSevenBitsAByteOneWriteEach) {
  struct Case {
    uint32_t Value;
    Bytes Expected;
  };
  // 300 is 2 * 128 + 44, so the first byte is 44 with the top bit set, 0xAC, and the second is 2.
  // 0x7F and 0x80, and 0x3FFF and 0x4000, lie on either side of a longer form.
  const Case cases[] = {
      {0, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x4000, {0x80, 0x80, 0x01}},
      {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    XmlTesting::ShortWriteFile file;
    XmlTesting::WriteBinaryXmlVarint(file, c.Value);
    EXPECT_EQ(Hex(Bytes(file.Data.begin(), file.Data.end())), Hex(c.Expected)) << c.Value;
    EXPECT_EQ(file.WriteSizes, std::vector<uint64_t>(c.Expected.size(), 1)) << c.Value;
  }
}

TEST(BinaryXmlWriter, TextsAreUtf8CutAtTheFirstNulAfterAVarintLength) {
  xml_node root("r");
  // The explicit 5 carries the NUL and "cd" into the string; without it the literal would already
  // end after "ab" and the cut would not be tested.
  xml_node_set_attribute(&root, "v", String(u"ab\0cd", 5));
  root.Text[0] = String(300, u'x');
  AddChild(root, "r");
  root.Text[1] = u"\xD800\u00e9";
  const Bytes expected = Cat({Header,
                              {0x00, 0x01},
                              S("r"),
                              {0x01},
                              {0x01, 0x01},
                              S("v"),
                              {0x02},
                              S("ab"),
                              {0x02, 0xAC, 0x02},
                              S(std::string(300, 'x')),
                              {0x00, 0x00, 0x01, 0x00},
                              {0x05, 0xED, 0xA0, 0x80, 0xC3, 0xA9}});
  const Written written = Write(root);
  EXPECT_TRUE(written.Ok);
  EXPECT_EQ(Hex(written.Data), Hex(expected));
}

TEST(BinaryXmlWriter, MoreAttributesThanOneByteCountsFailTheWrite) {
  xml_node root("r");
  for (int i = 0; i < 255; ++i) {
    xml_node_set_attribute(&root, "a" + std::to_string(1000 + i), u"");
  }
  Written written = Write(root);
  EXPECT_TRUE(written.Ok);
  ASSERT_GT(written.Data.size(), 10u);
  // Byte 9 follows the six header bytes, the id, the length and the letter, so it is the attribute
  // count.
  EXPECT_EQ(written.Data[9], 0xFF);

  xml_node parent("p");
  // The crowded element is a child so that the refusal comes in mid-record. WriteElement turns it
  // down before its name, and the error then keeps the parent's second piece from being written.
  xml_node* child = AddChild(parent, "r");
  for (int i = 0; i < 256; ++i) {
    xml_node_set_attribute(child, "a" + std::to_string(1000 + i), u"");
  }
  written = Write(parent);
  EXPECT_FALSE(written.Ok);
  EXPECT_EQ(written.Code, FileErrorWrite);
  // The parent's record up to its piece 0, nothing of the child.
  EXPECT_EQ(Hex(written.Data), Hex(Cat({Header, {0x00, 0x01}, S("p"), {0x00, 0x02, 0x00}})));
}

TEST(BinaryXmlWriter, AFileInErrorKeepsItsOwnError) {
  xml_node crowded("r");
  for (int i = 0; i < 256; ++i) {
    xml_node_set_attribute(&crowded, "a" + std::to_string(i), u"");
  }
  const xml_node plain("r");
  // One root runs into the attribute limit and the other does not, so both the refusal and the
  // ordinary writes must leave the earlier error in place. The cast gives the list a single
  // pointer type.
  for (const xml_node* root : {static_cast<const xml_node*>(&crowded), &plain}) {
    const Written written = Write(*root, MakeFileError(FileErrorRead, TALVERN_LOCATION));
    EXPECT_FALSE(written.Ok);
    EXPECT_TRUE(written.Data.empty());
    EXPECT_EQ(written.Code, FileErrorRead);
  }
}

TEST(BinaryXmlWriter, AShortWriteRecordsDiskFullAndLaterWritesAreRefused) {
  // Three bytes are fewer than the header's six, so the first write falls short. The writer goes
  // on without looking at the error and relies on the file to refuse the rest; the empty piece
  // accounts for one refusal, its length.
  XmlTesting::ShortWriteFile file(3);
  EXPECT_FALSE(WriteBinaryXml(xml_node("r"), file));
  EXPECT_EQ(file.Data, "BXM");
  EXPECT_EQ(file.GetLastError().GetCode(), FileErrorDiskFull);
  EXPECT_EQ(file.WriteSizes.size(), 1u);
  EXPECT_EQ(file.RefusedWrites, 6);  // name id, length, byte, count, text count, piece
}

TEST(BinaryXmlWriter, ABrokenElementIsReportedAndStillWrittenWhole) {
  Testing::AssertionLog log;
  xml_node root("r");
  root.Text.clear();
  const Written written = Write(root);
  // This is the asserted expression as WriteElement spells it, so rewording it there changes the
  // expected text. The count comes from the children, hence it is still 1.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"tag->Text.size() == (tag->Children.size() + 1)"});
  EXPECT_TRUE(written.Ok);
  EXPECT_EQ(Hex(written.Data), "42 58 4d 4c 01 01 00 01 72 00 01 00");
}

}  // namespace
