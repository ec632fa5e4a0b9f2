// The binary form as its header describes it: the exact bytes the writer
// gives, and what the readers make of streams written out by hand.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/utf_conversion.h"
#include "file/error_codes.h"
#include "file/memfile.h"
#include "testing/assertion_log.h"
#include "testing/byte_pieces.h"
#include "testing/event_log.h"
#include "testing/exact_tree.h"
#include "testing/short_write_file.h"
#include "testing/split_read_file.h"
#include "xml/binary_xml.h"
#include "xml/binary_xml_testing.h"
#include "xml/xml_node.h"
#include "xml/xml_writer.h"

namespace {

using XmlTesting::AppendChild;
using Testing::Bytes;
using Testing::Cat;
using Testing::Hex;
using Testing::S;

// The magic stands apart because ReadBinaryXml takes a stream that begins after it, and because
// some cases put an unusual format byte behind it.
const Bytes Magic = {0x42, 0x58, 0x4D, 0x4C};
const Bytes Format1 = Cat({Magic, {0x01, 0x01}});
const Bytes Format2 = Cat({Magic, {0x02, 0x01}});

std::string AsString(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// For trees that must be writable: it reports a failure but goes on and returns the bytes. A
// successful write holds at least the six header bytes, so the data pointer is used without a
// test.
Bytes Written(const xml_node& root) {
  const auto file = Common::CreateMemoryFile();
  EXPECT_TRUE(WriteBinaryXml(root, *file));
  EXPECT_FALSE(file->HasError());
  return {file->GetData(), file->GetData() + file->GetSize()};
}


TEST(BinaryXmlContract, ARootAloneIsTwelveBytes) {
  const xml_node root("r");
  EXPECT_EQ(Hex(Written(root)), "42 58 4d 4c 01 01 00 01 72 00 01 00");
}

TEST(BinaryXmlContract, NamesAreWrittenOnceAndSharedByElementsAndAttributes) {
  // r a="1" b=""('x' a r="v"('') '' b('y') 'z')
  xml_node root("r");
  // b is set before a, yet a comes first in the stream: attributes are written in the order of
  // their names, and ids follow that order, so a gets 1 and b gets 2.
  xml_node_set_attribute(&root, "b", u"");
  xml_node_set_attribute(&root, "a", u"1");
  root.Text[0] = u"x";
  // The attribute r reuses id 0 of the root element, and the child a reuses id 1 of an attribute,
  // which shows the one shared table in both directions.
  xml_node_set_attribute(AppendChild(&root, "a"), "r", u"v");
  AppendChild(&root, "b", u"y");
  // Piece 2 exists only once the second child is in. Piece 1 is left empty and still appears in
  // the stream as a length of 0.
  root.Text[2] = u"z";
  const Bytes expected = Cat({
      Format1,
      {0x00, 0x01}, S("r"), {0x02},  // name, two attributes
      {0x01, 0x01}, S("a"), {0x01}, S("1"),
      {0x02, 0x01}, S("b"), {0x00},
      {0x03}, {0x01}, S("x"),  // three pieces, the first
      {0x01}, {0x01}, {0x00}, {0x01}, S("v"), {0x01}, {0x00},  // a r="v"('')
      {0x00},  // the second piece
      {0x02}, {0x00}, {0x01}, {0x01}, S("y"),  // b('y')
      {0x01}, S("z"),
  });
  EXPECT_EQ(Hex(Written(root)), Hex(expected));
}

TEST(BinaryXmlContract, LengthsAreVarintsAndTextsUtf8CutAtTheFirstNul) {
  struct Case {
    String Text;
    Bytes Piece;  // the length and the bytes as written
  };
  const Case cases[] = {
      {String(127, u'x'), Cat({{0x7F}, S(std::string(127, 'x'))})},
      {String(128, u'x'), Cat({{0x80, 0x01}, S(std::string(128, 'x'))})},
      {String(300, u'x'), Cat({{0xAC, 0x02}, S(std::string(300, 'x'))})},
      {String(16384, u'x'), Cat({{0x80, 0x80, 0x01}, S(std::string(16384, 'x'))})},
      {u"\u00E9\u20AC\U0001F600", {0x09, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}},
      {u"\xD800", {0x03, 0xED, 0xA0, 0x80}},
      {u" \t\r\n<&]]>", Cat({{0x09}, S(" \t\r\n<&]]>")})},
      {String(u"a\0b", 3), {0x01, 'a'}},
      {String(u"\0b", 2), {0x00}},
  };
  for (const Case& c : cases) {
    xml_node root("r");
    root.Text[0] = c.Text;
    // The same text serves as attribute value and as piece, so both must come out as the same
    // bytes.
    xml_node_set_attribute(&root, "v", c.Text);
    const Bytes expected =
        Cat({Format1, {0x00, 0x01}, S("r"), {0x01, 0x01, 0x01}, S("v"), c.Piece, {0x01}, c.Piece});
    EXPECT_EQ(Hex(Written(root)), Hex(expected)) << XmlTesting::ExactUnits(c.Text).substr(0, 20);
  }

  // The text count is a varint too: 200 children.
  xml_node wide("r");
  for (int i = 0; i < 200; ++i) {
    AppendChild(&wide, "c");
  }
  const Bytes written = Written(wide);
  ASSERT_GT(written.size(), 12u);
  // 200 children mean 201 pieces, and 201 is 128 + 73, giving c9 01. The six bytes shown are the
  // id, the length, r, no attributes and the two count bytes.
  EXPECT_EQ(Hex({written.begin() + 6, written.begin() + 12}), "00 01 72 00 c9 01");
}

TEST(BinaryXmlContract, VarintsAreSevenBitsAByteOneWriteEach) {
  struct Case {
    uint32_t Value;
    const char* Bytes;
  };
  // 0x0FFFFFFF fills four groups of seven bits; 0x10000000 is the first value to need a fifth
  // byte, and the largest 32-bit value leaves only four bits for it, 0f.
  const Case cases[] = {
      {0, "00"},          {1, "01"},          {127, "7f"},
      {128, "80 01"},     {300, "ac 02"},     {16383, "ff 7f"},
      {16384, "80 80 01"}, {0x0FFFFFFF, "ff ff ff 7f"}, {0x10000000, "80 80 80 80 01"},
      {0xFFFFFFFF, "ff ff ff ff 0f"},
  };
  for (const Case& c : cases) {
    XmlTesting::ShortWriteFile file;
    XmlTesting::WriteBinaryXmlVarint(file, c.Value);
    EXPECT_EQ(Hex(Bytes(file.Data.begin(), file.Data.end())), c.Bytes) << c.Value;
    EXPECT_EQ(file.WriteSizes, std::vector<uint64_t>(file.Data.size(), 1)) << c.Value;
    EXPECT_FALSE(file.HasError());
  }
}

TEST(BinaryXmlContract, AShortWriteRecordsDiskFull) {
  xml_node root("r");
  root.Text[0] = u"0123456789";
  // The whole stream takes 22 bytes: 6 of header, 3 for the name, 1 each for the attribute count,
  // text count and piece length, and 10 of text. Each smaller capacity stops the writer at another
  // byte and must end in the same error.
  for (uint64_t capacity = 0; capacity < 22; ++capacity) {
    XmlTesting::ShortWriteFile file(capacity);
    EXPECT_FALSE(WriteBinaryXml(root, file)) << capacity;
    ASSERT_TRUE(file.HasError()) << capacity;
    EXPECT_EQ(file.GetLastError().GetCode(), FileErrorDiskFull) << capacity;
  }
  XmlTesting::ShortWriteFile roomy(22);
  EXPECT_TRUE(WriteBinaryXml(root, roomy));
  EXPECT_EQ(roomy.Data.size(), 22u);
}

// Reading ------------------------------------------------------------------

// A format-1 chain of depth elements named a, each holding the next.
Bytes Nested(size_t depth) {
  // Two levels give, after the header, 00 01 'a' 00 02 00, then 00 00 01 00, then a closing 00 for
  // the piece after the inner element. Only the first level spells the name.
  Bytes stream = Format1;
  for (size_t i = 0; i < depth; ++i) {
    const Bytes name = i == 0 ? Bytes{0x00, 0x01, 'a'} : Bytes{0x00};
    const Bytes count = i + 1 == depth ? Bytes{0x01} : Bytes{0x02};
    stream = Cat({stream, name, {0x00}, count, {0x00}});
  }
  for (size_t i = 1; i < depth; ++i) {
    stream.push_back(0x00);
  }
  return stream;
}

struct ReadCase {
  std::string What;
  Bytes Stream;
  // An empty string means the tree is not compared, as in the two nesting cases, whose trees are
  // very long.
  std::string Tree;  // Exact of the tree left, also after a failure
  bool Loads;
  // 0 together with a failed load means that the format byte was not recognised and the file stays
  // free of errors.
  uint32_t FileError;
};

constexpr bool Loads = true;
constexpr bool Fails = false;

TEST(BinaryXmlContract, StreamsWrittenByHandLoadAlikeWhateverTheReadsSplit) {
  // 80 80 80 80 10 has 16 in its fifth group, and 16 * 2^28 is 2^32, the first value that no
  // longer fits. FF FF 03 is 65535 pieces, so 65534 children are announced while one is there.
  // Such a count is not refused up front: the reader takes the child it finds, then meets the end.
  const ReadCase cases[] = {
      {"a root alone", Cat({Format1, {0x00, 0x01}, S("r"), {0x00, 0x01, 0x00}}), "r('')", Loads,
       0},
      {"ids need not be consecutive",
       Cat({Format1, {0x07, 0x01}, S("r"), {0x01, 0x09, 0x01}, S("a"), {0x01}, S("v"),
            {0x02, 0x00}, {0x07, 0x00, 0x01, 0x00}, {0x00}}),
       "r a=\"v\"('' r('') '')", Loads, 0},
      {"the second header byte is not looked at",
       Cat({Magic, {0x01, 0xEE}, {0x00, 0x01}, S("r"), {0x00, 0x01, 0x01}, S("t")}), "r('t')",
       Loads, 0},
      {"names are any bytes",
       Cat({Format1, {0x00, 0x03}, S("a b"), {0x01, 0x01, 0x02}, S("<>"), {0x00, 0x01, 0x00}}),
       "a b <>=\"\"('')", Loads, 0},
      {"invalid UTF-8 gives replacement characters",
       Cat({Format1, {0x00, 0x01}, S("r"), {0x00, 0x01, 0x02, 0xFF, 'x'}}), "r('\\u{fffd}x')",
       Loads, 0},
      {"a repeated attribute keeps its first value",
       Cat({Format1, {0x00, 0x01}, S("r"), {0x02, 0x01, 0x01}, S("a"), {0x01}, S("1"), {0x01},
            {0x01}, S("2"), {0x01, 0x00}}),
       "r a=\"1\"('')", Loads, 0},
      {"format 2: attributes, texts and a child",
       Cat({Format2, {0x01, 0x01}, S("r"), {0x02, 0x01}, S("a"), {0x04}, S("xy"), {0x00},
            {0x04}, S("hi"), {0x03, 0x01}, S("c"), {0x00, 0x00, 0x00}, {0x02}, S("!"), {0x00}}),
       "r a=\"xy\"('hi' c('') '!')", Loads, 0},
      {"format 2: narrow data leaves its piece empty",
       Cat({Format2, {0x01, 0x01}, S("r"), {0x00}, {0x05}, S("ab"), {0x00}}), "r('')", Loads, 0},
      {"format 2: data, then a child",
       Cat({Format2, {0x05, 0x01}, S("r"), {0x00}, {0x03}, S("z"), {0x09, 0x01}, S("c"),
            {0x00, 0x00, 0x00}, {0x02}, S("q"), {0x00}}),
       "r('' c('') 'q')", Loads, 0},
      {"format 2: a repeated attribute keeps its first value",
       Cat({Format2, {0x01, 0x01}, S("r"), {0x02, 0x01}, S("a"), {0x02}, S("1"), {0x02},
            {0x02}, S("2"), {0x00}, {0x00}, {0x00}}),
       "r a=\"1\"('')", Loads, 0},
      {"a format byte 3", Cat({Magic, {0x03, 0x01}, {0x00, 0x01}, S("r"), {0x00, 0x01, 0x00}}),
       "null", Fails, 0},
      {"a format byte 0", Cat({Magic, {0x00, 0x01}}), "null", Fails, 0},
      // Malformed streams are corrupt.
      {"format 1: a text count of 0",
       Cat({Format1, {0x00, 0x01}, S("r"), {0x00, 0x00}, {0x00, 0x00, 0x00}}), "r('')", Fails,
       FileErrorCorrupted},
      {"format 2: an odd attribute length",
       Cat({Format2, {0x01, 0x01}, S("r"), {0x02, 0x01}, S("a"), {0x03}, S("x"), {0x00}, {0x00},
            {0x00}}),
       "r('')", Fails, FileErrorCorrupted},
      {"format 2: the root is the end marker", Cat({Format2, {0x00}}), "null", Fails,
       FileErrorCorrupted},
      {"a varint of value 2^32",
       Cat({Format1, {0x00, 0x01}, S("r"), {0x00}, {0x80, 0x80, 0x80, 0x80, 0x10}, {0x00}}),
       "r('')", Fails, FileErrorCorrupted},
      {"a varint beyond 32 bits",
       Cat({Format1, {0x00, 0x01}, S("r"), {0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {0x00}}),
       "r('')", Fails, FileErrorCorrupted},
      {"a varint of six bytes",
       Cat({Format1, {0x00, 0x01}, S("r"), {0x00}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
            {0x00}}),
       "r('')", Fails, FileErrorCorrupted},
      // Lengths and counts beyond the stream end it.
      {"a text longer than the stream",
       Cat({Format1, {0x00, 0x01}, S("r"), {0x00, 0x01}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, S("abc")}),
       "r('')", Fails, FileErrorEndOfFile},
      {"a name longer than the stream",
       Cat({Format1, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, S("r")}), "null", Fails,
       FileErrorEndOfFile},
      {"more attributes than the stream holds",
       Cat({Format1, {0x00, 0x01}, S("r"), {0xFF, 0x01, 0x01}, S("a"), {0x00}}),
       "r a=\"\"('')", Fails, FileErrorEndOfFile},
      {"more children than the stream holds",
       Cat({Format1, {0x00, 0x01}, S("r"), {0x00, 0xFF, 0xFF, 0x03, 0x00}, {0x00, 0x00, 0x01, 0x00},
            {0x00}}),
       "r('' r('') '')", Fails, FileErrorEndOfFile},
      {"format 2 without its end markers", Cat({Format2, {0x01, 0x01}, S("r"), {0x00}, {0x00}}),
       "r('')", Fails, FileErrorEndOfFile},
      {"the magic alone", Magic, "null", Fails, FileErrorEndOfFile},
      // Nesting is limited.
      {"256 levels", Nested(XmlMaxDepth), "", Loads, 0},
      {"257 levels", Nested(XmlMaxDepth + 1), "", Fails, FileErrorCorrupted},
  };
  for (const ReadCase& c : cases) {
    // A damaged stream is bad input and not a programming error, so it must be turned away without
    // setting off assertions such as the one in binary_reader on elements still open at the end.
    Testing::AssertionLog assertions;
    const XmlTesting::ExactLoad whole = XmlTesting::LoadExact(AsString(c.Stream));
    EXPECT_EQ(whole.Loaded, c.Loads) << c.What;
    EXPECT_EQ(whole.FileError, c.FileError) << c.What;
    if (!c.Tree.empty()) {
      EXPECT_EQ(whole.Tree, c.Tree) << c.What;
    }
    EXPECT_TRUE(assertions.Take().empty()) << c.What;
    for (const uint64_t limit : XmlTesting::ReadLimits) {
      // The unrestricted load is the reference: a reader that relied on one read giving all it
      // asked for would differ here.
      const XmlTesting::ExactLoad split = XmlTesting::LoadExact(AsString(c.Stream), limit);
      EXPECT_EQ(split.Loaded, whole.Loaded) << c.What << ", reads of " << limit;
      EXPECT_EQ(split.FileError, whole.FileError) << c.What << ", reads of " << limit;
      EXPECT_EQ(split.Tree, whole.Tree) << c.What << ", reads of " << limit;
    }
  }
}

TEST(BinaryXmlContract, AStreamCutAnywhereFailsAndKeepsWhatWasRead) {
  xml_node root("r");
  xml_node_set_attribute(&root, "k", u"value");
  root.Text[0] = u"first";
  AppendChild(AppendChild(&root, "c", u"inner"), "d");
  root.Text[1] = u"last";
  const Bytes stream = Written(root);
  const XmlTesting::ExactLoad whole = XmlTesting::LoadExact(AsString(stream));
  // The whole stream must load and match first, or the failures below would prove nothing about
  // the cuts.
  ASSERT_TRUE(whole.Loaded);
  ASSERT_EQ(whole.Tree, XmlTesting::Exact(&root));

  // Starts behind the header; at 6, 7 and 8 bytes the root's name is not yet whole and no document
  // is required.
  for (size_t length = Format1.size(); length < stream.size(); ++length) {
    const std::string cut(stream.begin(), stream.begin() + length);
    const XmlTesting::ExactLoad outcome = XmlTesting::LoadExact(cut);
    EXPECT_FALSE(outcome.Loaded) << length;
    EXPECT_EQ(outcome.FileError, FileErrorEndOfFile) << length;
    // What was read so far is a part of the whole, nothing else.
    if (outcome.Document != nullptr) {
      EXPECT_EQ(outcome.Document->Name, "r") << length;
    }
    if (length >= 9) {
      EXPECT_NE(outcome.Document, nullptr) << length;
    }
  }
}

TEST(BinaryXmlContract, ReadBinaryXmlHandsEveryEventToAnyHandler) {
  struct Case {
    Bytes AfterMagic;
    bool Read;
    std::string Events;
  };
  // The first two bytes are the format byte and the second header byte; the root's id and name
  // follow. In the second stream 05 announces two bytes of data, which reach the handler as an
  // event of their own although the tree leaves them out.
  const Case cases[] = {
      {Cat({{0x01, 0x01, 0x00, 0x01}, S("r"), {0x01, 0x01, 0x01}, S("a"), {0x01}, S("1"),
            {0x02, 0x01}, S("x"), {0x00, 0x00, 0x01, 0x00}, {0x01}, S("y")}),
       true, "begin;<r;a=1;'x';<r;'';>;'y';>;end;"},
      {Cat({{0x02, 0x01, 0x01, 0x01}, S("r"), {0x00}, {0x05}, S("ab"), {0x03, 0x01}, S("c"),
            {0x00, 0x02}, S("t"), {0x00}, {0x02}, S("u"), {0x00}}),
       true, "begin;<r;data ab;<c;'t';>;'u';>;end;"},
  };
  for (const Case& c : cases) {
    XmlTesting::SplitReadFile file(AsString(c.AfterMagic));
    XmlTesting::EventLog log;
    EXPECT_EQ(ReadBinaryXml(log, file), c.Read) << log.Events;
    EXPECT_EQ(log.Events, c.Events);
    EXPECT_FALSE(file.HasError());
  }

  // An unknown format fails and leaves the file's error alone.
  XmlTesting::SplitReadFile unknown(AsString({0x03, 0x01, 0x00, 0x01, 'r', 0x00, 0x01, 0x00}));
  XmlTesting::EventLog log;
  EXPECT_FALSE(ReadBinaryXml(log, unknown));
  EXPECT_FALSE(unknown.HasError());
}

}  // namespace
