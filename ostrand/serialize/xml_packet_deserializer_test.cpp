/*
 * Exercises the XML packet deserializer at the level of its exact behaviour: values, the code,
 * function name and text of each raised error, and the assertions it logs. Packets are built as
 * bytes, either as text inside the serializer's frame or through the binary XML writer, and loaded
 * by the factory. A test then enters elements, reads values and leaves in matching order, with
 * Catch turning a thrown error into a record that can be compared. Tests that check reports open
 * an assertion log before loading, because a failed load already uses up the single report a
 * reader may make.
 */
#include "serialize/xml_packet_deserializer.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "file/memfile.h"
#include "serialize/error_codes.h"
#include "serialize/meta_info.h"
#include "testing/assertion_log.h"
#include "testing/byte_pieces.h"
#include "testing/decimal_comma_locale.h"
#include "xml/binary_xml.h"
#include "xml/xml_node.h"

namespace {

using Serialization::CreateXMLPacketDeserializer;
using Serialization::Deserializer;
using Serialization::MetaInfo;
using Serialization::NamedMetaInfo;
using Testing::Bytes;
using Testing::Cat;
using Testing::S;

constexpr uint32_t Inconsistent = Serialization::ErrorMetadataInconsistent;
constexpr uint32_t NotFound = Serialization::ErrorMetaInfoNotFound;
constexpr uint32_t NoData = Serialization::ErrorNoData;

const Bytes Bom = {0xEF, 0xBB, 0xBF};

// A packet as the serializer frames it, around inner.
Bytes Packet(std::string_view inner) {
  return Cat({Bom, S("<XML_SERIALIZER>"), S(inner), S("</XML_SERIALIZER>")});
}

// The reader does not need the bytes after this returns, so passing a temporary Packet is fine.
std::unique_ptr<Deserializer> Load(const Bytes& bytes, uint64_t initialVersion = 0) {
  return CreateXMLPacketDeserializer(bytes.data(), bytes.size(), initialVersion);
}

// A row of a table of packets.
struct NamedBytes {
  const char* What;
  Bytes Data;
};

MetaInfo M(std::string name) { return NamedMetaInfo(std::move(name)); }

// What an operation threw: its code and the function named in its location;
// code 0 when it returned.
struct Raised {
  // The defaults describe an operation that returned, so a test can compare Code with 0 without
  // asking first whether anything was thrown.
  uint32_t Code = 0;
  std::string Function;
  std::string Text;
};

// Only Common::Error is turned into a record. An exception of another type passes through and
// fails the test that called this.
Raised Catch(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const Common::Error& error) {
    const Common::ErrorNode* node = error.GetNode();
    std::string text;
    for (const char16_t unit : error.GetText()) {
      // The cast keeps the low byte of each unit, which is enough for the ASCII messages compared
      // here.
      text.push_back(static_cast<char>(unit));
    }
    // Either the node or its function name can be null, and building a std::string from a null
    // pointer is undefined, so both cases become an empty name.
    return {error.GetCode(), node && node->Function ? node->Function : "", text};
  }
  return {};
}

// The value is taken by reference so that the caller can check after a failure whether its target
// was changed.
template <typename T>
Raised CatchRead(Deserializer& reader, const MetaInfo& meta, T& value) {
  return Catch([&] { reader.Read(meta, value); });
}

xml_node* AddChild(xml_node& parent, std::string name, String text = {}) {
  auto child = std::make_unique<xml_node>(std::move(name));
  child->Text[0] = std::move(text);
  // The raw pointer has to be taken before the move, which leaves child null. The parent owns the
  // node from then on, so the pointer must not be used after the parent is gone.
  xml_node* added = child.get();
  xml_node_insert_child(&parent, parent.Text.size(), std::move(child));
  return added;
}

// The binary XML of a packet whose root "binary" holds A = 42 and B = x.
Bytes BinaryPacket() {
  xml_node root("binary");
  AddChild(root, "A", u"42");
  AddChild(root, "B", u"x");
  auto file = Common::CreateMemoryFile();
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one.
  EXPECT_TRUE(WriteBinaryXml(root, *file));
  return Bytes(file->GetData(), file->GetData() + file->GetSize());
}

// Every form has to give the same two values. The root's name and attributes vary between rows,
// which shows that neither takes part in the reading.
TEST(XmlPacketDeserializer, ReadsEveryFormTheLoaderAccepts) {
  const NamedBytes cases[] = {
      {"as written", Packet("<A>42</A><B>x</B>")},
      {"no byte-order mark", S("<XML_SERIALIZER><A>42</A><B>x</B></XML_SERIALIZER>")},
      {"declaration", Cat({Bom, S("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<XML_SERIALIZER><A>42</A><B>x</B></XML_SERIALIZER>")})},
      {"indentation and comments",
       S("<?xml version=\"1.0\"?>\n<!-- reply -->\n<XML_SERIALIZER>\n  <!-- first -->\n"
         "  <A>42</A>\n\t<B>x</B>\n</XML_SERIALIZER>\n")},
      {"another root, attributes", S("<reply kind=\"3\"><A>42</A><B>x</B></reply>")},
      {"binary XML", BinaryPacket()},
  };
  for (const NamedBytes& c : cases) {
    SCOPED_TRACE(c.What);
    Testing::AssertionLog assertions;
    auto reader = Load(c.Data);
    uint32_t a = 0;
    String b;
    reader->Read(M("A"), a).Read(M("B"), b);
    EXPECT_EQ(a, 42u);
    EXPECT_EQ(b, u"x");
    // Accepting a packet must also be silent: a form that was read but logged an assertion fails
    // here.
    EXPECT_TRUE(assertions.Take().empty());
  }
}

TEST(XmlPacketDeserializer, TheBytesAreReadOnlyDuringConstruction) {
  auto bytes = std::make_unique<Bytes>(Packet("<A>7</A>"));
  auto reader = Load(*bytes);
  // Overwriting before freeing makes a pointer kept by the reader show up as wrong data, even if
  // the freed memory is not reused.
  std::memset(bytes->data(), 'x', bytes->size());
  bytes.reset();
  uint64_t a = 0;
  reader->Read(M("A"), a);
  EXPECT_EQ(a, 7u);
}

// One row per text: what each integer width and the boolean read from it.
struct IntegerCase {
  const char* Content;
  uint8_t U8;
  uint16_t U16;
  uint32_t U32;
  uint64_t U64;
  int16_t I16;
  int32_t I32;
  int64_t I64;
  bool Bool;
};

constexpr uint64_t AllOnes = std::numeric_limits<uint64_t>::max();
constexpr int64_t I64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t I64Max = std::numeric_limits<int64_t>::max();

// Two clamps explain the extreme rows. 99999999999999999999 becomes the largest unsigned value,
// whose low bits are all ones, and the largest signed value, so both cut to -1 in 16 and 32 bits.
// Its negative clamps to the smallest signed value, whose low bits are 0, but still to all ones as
// unsigned.
const IntegerCase IntegerCases[] = {
    {"42", 42, 42, 42, 42, 42, 42, 42, true},
    {"42abc", 42, 42, 42, 42, 42, 42, 42, true},
    {"0", 0, 0, 0, 0, 0, 0, 0, false},
    {"007", 7, 7, 7, 7, 7, 7, 7, true},
    {"abc", 0, 0, 0, 0, 0, 0, 0, false},
    {"", 0, 0, 0, 0, 0, 0, 0, false},
    {"0x10", 0, 0, 0, 0, 0, 0, 0, false},
    {"1e3", 1, 1, 1, 1, 1, 1, 1, true},
    {"&#32;&#9;+5", 5, 5, 5, 5, 5, 5, 5, true},
    {"- 5", 0, 0, 0, 0, 0, 0, 0, false},
    {"200", 200, 200, 200, 200, 200, 200, 200, true},
    {"256", 0, 256, 256, 256, 256, 256, 256, true},
    {"65537", 1, 1, 65537, 65537, 1, 65537, 65537, true},
    {"-1", 0xFF, 65535, 0xFFFFFFFF, AllOnes, -1, -1, -1, true},
    {"-2", 0xFE, 65534, 0xFFFFFFFE, AllOnes - 1, -2, -2, -2, true},
    {"4294967296", 0, 0, 0, 4294967296, 0, 0, 4294967296, true},
    {"4294967297", 1, 1, 1, 4294967297, 1, 1, 4294967297, true},
    {"18446744073709551615", 0xFF, 65535, 0xFFFFFFFF, AllOnes, -1, -1, I64Max, true},
    {"99999999999999999999", 0xFF, 65535, 0xFFFFFFFF, AllOnes, -1, -1, I64Max, true},
    {"-9223372036854775808", 0, 0, 0, 0x8000000000000000, 0, 0, I64Min, true},
    {"-99999999999999999999", 0xFF, 65535, 0xFFFFFFFF, AllOnes, 0, 0, I64Min, true},
};

TEST(XmlPacketDeserializer, IntegersReadAsDecimalAndAreCutToTheirWidth) {
  for (const IntegerCase& c : IntegerCases) {
    SCOPED_TRACE(c.Content);
    std::string inner;
    // The elements are written in the order in which they are read below, so each lookup matches
    // the child at the cursor.
    for (const char* name : {"U8", "U16", "U32", "U64", "I16", "I32", "I64", "Bool"}) {
      inner += std::string("<") + name + ">" + c.Content + "</" + name + ">";
    }
    auto reader = Load(Packet(inner));
    // No row expects 99, and flag starts as the opposite of its expected value, so a target that
    // was not written fails.
    uint8_t u8 = 99;
    uint16_t u16 = 99;
    uint32_t u32 = 99;
    uint64_t u64 = 99;
    int16_t i16 = 99;
    int32_t i32 = 99;
    int64_t i64 = 99;
    bool flag = !c.Bool;
    // Set after the load, so that only the reads are judged. The C conversions report overflow
    // through errno, and the rows that clamp would leave ERANGE there if the reader did not keep
    // the caller's value.
    errno = 1234;
    reader->Read(M("U8"), u8).Read(M("U16"), u16).Read(M("U32"), u32).Read(M("U64"), u64);
    reader->Read(M("I16"), i16).Read(M("I32"), i32).Read(M("I64"), i64).Read(M("Bool"), flag);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(u8, c.U8);
    EXPECT_EQ(u16, c.U16);
    EXPECT_EQ(u32, c.U32);
    EXPECT_EQ(u64, c.U64);
    EXPECT_EQ(i16, c.I16);
    EXPECT_EQ(i32, c.I32);
    EXPECT_EQ(i64, c.I64);
    EXPECT_EQ(flag, c.Bool);
  }
}

// The text is converted as far as it forms a number, hexadecimal floats and infinities included:
// 0x1p3 is 1 * 2^3 = 8. A value too large for a double, such as 1e400, becomes infinity and is not
// an error.
TEST(XmlPacketDeserializer, DoublesReadAsScanfReadsThemAndOtherwiseStayUnchanged) {
  struct Case {
    const char* Content;
    double Expected;  // 99 where the text does not convert
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"0.5", 0.5},
      {"0.1", 0.1},
      {"1.23457e+06", 1234570.0},
      {"1e-05", 1e-5},
      {"&#32;-2.5e3", -2500},
      {"+.5", 0.5},
      {"0x1p3", 8.0},
      {"inf", inf},
      {"-INFINITY", -inf},
      {"1e400", inf},
      {"1,5", 1.0},
      {"7abc", 7.0},
      {"abc", 99.0},
      {"", 99.0},
      {"-", 99.0},
      {".", 99.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Content);
    auto reader = Load(Packet(std::string("<D>") + c.Content + "</D>"));
    // 99 doubles as the expected value of rows that do not convert, so no converting row may use
    // it.
    double value = 99.0;
    errno = 1234;
    reader->Read(M("D"), value);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(value, c.Expected);
  }
  // NaN is checked apart from the table because it never equals an expected value.
  auto reader = Load(Packet("<D>nan</D>"));
  double value = 99.0;
  reader->Read(M("D"), value);
  EXPECT_TRUE(std::isnan(value));
}

// The process locale decides nothing: under a locale whose decimal mark is
// a comma the packet's "0.5" is still one half.
TEST(XmlPacketDeserializer, DoublesIgnoreTheProcessLocale) {
  const Testing::DecimalCommaLocale locale;
  if (!locale.Active()) {
    GTEST_SKIP() << "no locale with a decimal comma can be had here";
  }
  // Confirms that the comma is really in force. With a decimal point still active, the reads below
  // would succeed without showing anything.
  ASSERT_EQ(std::string(localeconv()->decimal_point), ",");
  auto reader = Load(Packet("<D>0.5</D><E>1,5</E>"));
  double half = 0;
  double comma = 0;
  reader->Read(M("D"), half).Read(M("E"), comma);
  EXPECT_EQ(half, 0.5);
  // The scan stops at the comma. Following the locale would have given 1.5, and would have cut 0.5
  // down to 0.
  EXPECT_EQ(comma, 1.0);
}

// Unlike a bad Base64 text, a bad GUID does not throw. Braces, a missing last group and an empty
// text all leave the target as it was.
TEST(XmlPacketDeserializer, GuidsParseOrStayUnchanged) {
  using Common::Guid;
  struct Case {
    const char* Content;
    bool Parses;
  };
  const Case cases[] = {
      {"6B29FC40-CA47-4067-B31D-00DD010662DA", true},
      {"6b29fc40-ca47-4067-b31d-00dd010662da", true},
      {"{6B29FC40-CA47-4067-B31D-00DD010662DA}", false},
      {"6B29FC40-CA47-4067-B31D", false},
      {"", false},
  };
  // Every field is set and differs from the parsed value, so a read that failed midway and wrote
  // some of the fields would be caught.
  const Guid unchanged{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  const Guid parsed{0x6B29FC40, 0xCA47, 0x4067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Content);
    auto reader = Load(Packet(std::string("<G>") + c.Content + "</G>"));
    Guid value = unchanged;
    reader->Read(M("G"), value);
    EXPECT_EQ(value, c.Parses ? parsed : unchanged);
  }
}

// Wide text keeps whole UTF-16 units, while narrow text takes low bytes and ends at the first zero
// one. For U+4100 the low byte is 0, so the b after it is lost in the narrow result only.
TEST(XmlPacketDeserializer, TextsAreTheFirstPieceOfTheElement) {
  struct Case {
    const char* Content;
    String Wide;
    std::string Narrow;
  };
  const Case cases[] = {
      {"a b", u"a b", "a b"},
      {"", u"", ""},
      {"&#32;a", u" a", " a"},
      {"a&#32;", u"a ", "a "},
      {"a &#32; b", u"a   b", "a   b"},
      {"&lt;&amp;>", u"<&>", "<&>"},
      {"<![CDATA[one\r\ntwo]]>", u"one\ntwo", "one\ntwo"},
      {"\xC3\xA9", u"\u00E9", "\xE9"},
      {"a&#x141;b", u"a\u0141b", "aAb"},  // the low byte of each unit
      {"a&#x4100;b", u"a\u4100b", "a"},   // up to the first zero low byte
      {"ab<traits><trait name=\"Is\">x</trait></traits>", u"ab", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Content);
    // The same content is read through two elements because each lookup uses up a position.
    auto reader = Load(Packet(std::string("<W>") + c.Content + "</W><N>" + c.Content + "</N>"));
    // Neither target starts empty, so the row with no content shows that an empty text is stored
    // and not skipped.
    String wide = u"unchanged";
    std::string narrow = "unchanged";
    reader->Read(M("W"), wide).Read(M("N"), narrow);
    EXPECT_EQ(wide, c.Wide);
    EXPECT_EQ(narrow, c.Narrow);
  }
}

TEST(XmlPacketDeserializer, ScalarsIgnoreTheChildrenAfterTheirText) {
  auto reader = Load(Packet(
      "<F>5<traits><trait  name=\"Is\" type=\"StringValue\">Core::Progress</trait></traits></F>"));
  uint32_t value = 0;
  // Only the text before the first child is converted, so the traits a serializer adds after a
  // value do not disturb it.
  reader->Read(M("F"), value);
  EXPECT_EQ(value, 5u);
}

// Base64 values: one row per text, read into every blob target.
TEST(XmlPacketDeserializer, BlobsAreStrictBase64) {
  struct Case {
    const char* Content;
    bool Decodes;
    Bytes Expected;
  };
  // White space is dropped before the groups are counted, also when it comes from a character
  // reference. An incomplete group, data after the padding or a character outside the standard
  // alphabet refuses the whole text.
  const Case cases[] = {
      {"", true, {}},
      {"QQ==", true, {0x41}},
      {"YWJj", true, S("abc")},
      {" Y W&#10;J\tj ", true, S("abc")},
      {"ABEiM0RVZneImaq7zN3u/w==",
       true,
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
        0xFF}},
      {"QQ=", false, {}},
      {"QQ", false, {}},
      {"QQ==QQ==", false, {}},
      {"YWJj!", false, {}},
      {"YW-j", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Content);
    std::string inner;
    for (const char* name : {"V", "S"}) {
      inner += std::string("<") + name + ">" + c.Content + "</" + name + ">";
    }
    auto reader = Load(Packet(inner));
    ByteVector vector = {9, 9};
    // The test keeps its own reference to this buffer, so it can later tell by pointer that a
    // failed read did not swap it for another.
    const auto kept = std::make_shared<uint8_t[]>(1);
    SharedByteBuffer shared{kept, 1};
    const Raised vectorRead = CatchRead(*reader, M("V"), vector);
    const Raised sharedRead = CatchRead(*reader, M("S"), shared);
    if (c.Decodes) {
      EXPECT_EQ(vectorRead.Code, 0u);
      EXPECT_EQ(sharedRead.Code, 0u);
      EXPECT_EQ(vector, c.Expected);
      ASSERT_EQ(shared.Size, c.Expected.size());
      // No bytes must mean a null pointer, and some bytes a pointer that is set; both directions
      // are checked at once.
      EXPECT_EQ(shared.Data == nullptr, c.Expected.empty());
      if (shared.Data) {
        EXPECT_EQ(Bytes(shared.Data.get(), shared.Data.get() + shared.Size), c.Expected);
      }
    } else {
      for (const Raised& raised : {vectorRead, sharedRead}) {
        EXPECT_EQ(raised.Code, NoData);
        EXPECT_EQ(raised.Function, "Read");
        EXPECT_EQ(raised.Text, "SERIALIZER_ERROR_NO_DATA");
      }
      // A refused text leaves both targets exactly as they were. A decoder that wrote into the
      // target before checking the whole text would break this.
      EXPECT_EQ(vector, (ByteVector{9, 9}));
      EXPECT_EQ(shared.Data, kept);
      EXPECT_EQ(shared.Size, 1u);
    }
  }
}

TEST(XmlPacketDeserializer, ErrorsAreReadFromTheirSerializedBytes) {
  // Version 1, code 0x9C0002, location id 5, the text "t", no parameters.
  auto reader =
      Load(Packet("<E>AQIAnAAFAAAAAAAAAHQAAA==</E><Empty></Empty><One>AQ==</One>"
                  "<Bad>AQ=</Bad>"));
  Common::Error error;
  reader->Read(M("E"), error);
  EXPECT_EQ(error.GetCode(), 0x9C0002u);
  EXPECT_EQ(error.GetText(), u"t");
  ASSERT_NE(error.GetNode(), nullptr);
  EXPECT_EQ(error.GetNode()->LocationId, 5u);
  EXPECT_TRUE(error.GetReason().IsEmpty());

  // The error still holds the result of the first read, so being empty now proves that an empty
  // element clears the target.
  reader->Read(M("Empty"), error);
  EXPECT_TRUE(error.IsEmpty());
  // A fresh error is put in before the next read, since the target is empty at this point and an
  // untouched one would look the same as a cleared one.
  error = Common::Error(0x1234, TALVERN_LOCATION);
  reader->Read(M("One"), error);
  EXPECT_TRUE(error.IsEmpty());

  error = Common::Error(0x1234, TALVERN_LOCATION);
  EXPECT_EQ(CatchRead(*reader, M("Bad"), error).Code, NoData);
  // Decoding fails before the target is assigned, so the earlier code survives.
  EXPECT_EQ(error.GetCode(), 0x1234u);
}

// Every lookup uses up one position of its element's cursor, found or not.
TEST(XmlPacketDeserializer, LookupsTakeTheNextChildElseSearchByName) {
  struct Step {
    const char* Name;
    uint32_t Code;  // 0: read, giving Value
    uint32_t Value;
    bool Positional = false;
  };
  struct Case {
    const char* Children;
    std::vector<Step> Steps;
  };
  // In the row that asks for C twice, both are found by search, from positions 0 and 1, and A is
  // then found from position 2. In the row that starts with X, the miss uses position 0, B matches
  // at 1, and A has no position left.
  const Case cases[] = {
      {"<B>2</B><A>1</A>", {{"A", 0, 1}, {"B", 0, 2}}},
      {"<A>1</A><A>2</A>", {{"A", 0, 1}, {"A", 0, 2}, {"A", Inconsistent, 0}}},
      {"<A>1</A><B>2</B>", {{"X", Inconsistent, 0}, {"B", 0, 2}, {"A", Inconsistent, 0}}},
      {"<A>1</A><B>2</B>", {{"B", Inconsistent, 0, true}, {"B", 0, 2, true}}},
      {"<A>1</A><B>2</B>", {{"A", 0, 1, true}, {"B", 0, 2, true}, {"B", Inconsistent, 0, true}}},
      {"<A>1</A><B>2</B><C>3</C>", {{"C", 0, 3}, {"C", 0, 3}, {"A", 0, 1}}},
      {"", {{"A", Inconsistent, 0}}},
      {"<a>1</a>", {{"A", Inconsistent, 0}}},
      {"<AB>1</AB>", {{"A", Inconsistent, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Children);
    auto reader = Load(Packet(std::string("<P>") + c.Children + "</P>"));
    // The children are tested one level below the root, so the cursor under test is P's own.
    reader->StartReadMetaInfo(M("P"));
    for (const Step& step : c.Steps) {
      SCOPED_TRACE(step.Name);
      MetaInfo meta = M(step.Name);
      meta.Positional = step.Positional;
      uint32_t value = 77;
      const Raised raised = CatchRead(*reader, meta, value);
      EXPECT_EQ(raised.Code, step.Code);
      EXPECT_EQ(value, step.Code ? 77u : step.Value);
      if (step.Code) {
        // Lookup failures are located in the function that finds children and not in Read, so
        // moving that throw elsewhere changes what this expects.
        EXPECT_EQ(raised.Function, "Child");
      }
    }
    // The reader is still at the level of P.
    reader->FinishReadMetaInfo(M("P"));
  }
}

TEST(XmlPacketDeserializer, CurrentMetaInfoNamesTheNextUnreadChild) {
  auto reader = Load(Packet("<V><vector><item>1</item><item>2</item></vector></V>"));
  EXPECT_EQ(reader->CurrentMetaInfo().Name, "V");
  reader->StartReadMetaInfo(M("V"));
  reader->StartReadMetaInfo(M("vector"));
  std::vector<uint32_t> items;
  // The peek does not move the cursor; the read in the body does, and it ends the loop once no
  // item is next.
  for (MetaInfo next = reader->CurrentMetaInfo(); next.Name == "item";
       next = reader->CurrentMetaInfo()) {
    EXPECT_EQ(next.Version, 0u);
    EXPECT_FALSE(next.Traits || next.ExtraTraits || next.Positional);
    uint32_t item = 0;
    // The peeked descriptor can be passed straight to Read because it carries no traits, which
    // would make leaving the item fail.
    reader->Read(next, item);
    items.push_back(item);
  }
  EXPECT_EQ(items, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(reader->CurrentMetaInfo().Name, "");
  reader->FinishReadMetaInfo(M("vector"));
  // The vector was V's only child and is already used up, so leaving it uncovers nothing new.
  EXPECT_EQ(reader->CurrentMetaInfo().Name, "");
  reader->FinishReadMetaInfo(M("V"));
  EXPECT_EQ(reader->CurrentMetaInfo().Name, "");
}

// Each level keeps the version it was entered with, so leaving restores the one above. An
// attribute that reads as 0, whether written so or not a number, counts as absent: Zero and Text
// report the 3 of X.
TEST(XmlPacketDeserializer, VersionsComeFromTheAttributeElseFromTheLevelAbove) {
  auto reader = Load(Packet("<Plain><X version=\"3\"><Zero version=\"0\"></Zero>"
                            "<Text version=\"abc\"></Text><Nine version=\"9\"></Nine>"
                            "</X></Plain>"),
                     7);
  EXPECT_EQ(reader->GetSubjectVersion(), 7u);
  reader->StartReadMetaInfo(M("Plain"));
  EXPECT_EQ(reader->GetSubjectVersion(), 7u);
  reader->StartReadMetaInfo(M("X"));
  EXPECT_EQ(reader->GetSubjectVersion(), 3u);
  for (const auto& [name, version] :
       {std::pair<const char*, uint64_t>{"Zero", 3}, {"Text", 3}, {"Nine", 9}}) {
    SCOPED_TRACE(name);
    reader->StartReadMetaInfo(M(name));
    EXPECT_EQ(reader->GetSubjectVersion(), version);
    reader->FinishReadMetaInfo(M(name));
    EXPECT_EQ(reader->GetSubjectVersion(), 3u);
  }
  reader->FinishReadMetaInfo(M("X"));
  EXPECT_EQ(reader->GetSubjectVersion(), 7u);
  reader->FinishReadMetaInfo(M("Plain"));
  EXPECT_EQ(reader->GetSubjectVersion(), 7u);
}

// Reading with an empty name takes 5, the text before B, and does not touch A's cursor, so B is
// still the next child for the ordinary read at the end.
TEST(XmlPacketDeserializer, AnEmptyNameReadsTheCurrentElementsOwnText) {
  auto reader = Load(Packet("<A version=\"4\">5<B>6</B></A>"));
  reader->StartReadMetaInfo(M("A"));
  uint32_t own = 0;
  reader->Read(M(""), own);
  EXPECT_EQ(own, 5u);
  // Nothing was entered or left: A's child is still next.
  EXPECT_EQ(reader->GetSubjectVersion(), 4u);
  EXPECT_EQ(reader->CurrentMetaInfo().Name, "B");
  reader->StartReadMetaInfo(M(""));
  reader->FinishReadMetaInfo(M(""));
  uint32_t child = 0;
  reader->Read(M("B"), child);
  EXPECT_EQ(child, 6u);
}

// A stopped deserializer: the packet did not load.
TEST(XmlPacketDeserializer, APacketThatDoesNotLoadFailsEveryOperation) {
  const Bytes binary = BinaryPacket();
  std::string tooDeep;
  for (size_t i = 0; i <= XmlMaxDepth; ++i) {
    tooDeep += "<a>";
  }
  const NamedBytes cases[] = {
      {"no bytes", {}},
      {"not XML", S("this is not XML")},
      {"cut short", Cat({Bom, S("<XML_SERIALIZER><A>1</A>")})},
      {"two roots", S("<A>1</A><B>2</B>")},
      {"truncated binary", Bytes(binary.begin(), binary.end() - 1)},
      {"deeper than the loader goes", S(tooDeep)},
  };
  for (const NamedBytes& c : cases) {
    SCOPED_TRACE(c.What);
    Testing::AssertionLog assertions;
    auto reader = Load(c.Data, 7);
    // The single report is made during loading, before any operation. Taking it here empties the
    // log, so the check at the end of the loop covers the operations alone.
    EXPECT_EQ(assertions.Take(),
              std::vector<std::string>{"result && \"Cannot read xml document from string.\""});
    uint32_t value = 5;
    const Raised read = CatchRead(*reader, M("A"), value);
    EXPECT_EQ(read.Code, NoData);
    EXPECT_EQ(read.Function, "Read");
    EXPECT_EQ(read.Text, "SERIALIZER_ERROR_NO_DATA");
    EXPECT_EQ(value, 5u);
    const Raised start = Catch([&] { reader->StartReadMetaInfo(M("A")); });
    // Entering and leaving raise NotFound, while the read above raises NoData. For entering, the
    // error is located in the child lookup, and for leaving in the method itself.
    EXPECT_EQ(start.Code, NotFound);
    EXPECT_EQ(start.Function, "Child");
    EXPECT_EQ(start.Text, "Cannot find the object's meta info.");
    const Raised finish = Catch([&] { reader->FinishReadMetaInfo(M("A")); });
    EXPECT_EQ(finish.Code, NotFound);
    EXPECT_EQ(finish.Function, "FinishReadMetaInfo");
    const Raised version = Catch([&] { reader->GetSubjectVersion(); });
    EXPECT_EQ(version.Code, Inconsistent);
    EXPECT_EQ(version.Function, "GetSubjectVersion");
    EXPECT_EQ(reader->CurrentMetaInfo().Name, "");
    // Empty names touch nothing, also here.
    reader->StartReadMetaInfo(M(""));
    reader->FinishReadMetaInfo(M(""));
    // All the operations above threw, but the reader had already spent its one report on the load,
    // so nothing more is logged.
    EXPECT_TRUE(assertions.Take().empty());
  }
}

TEST(XmlPacketDeserializer, NestingUpToTheLoadersLimitIsRead) {
  std::string open;
  std::string close;
  // Together with r this makes exactly XmlMaxDepth levels. With a limit of 4, the packet would be
  // r and three nested a elements.
  for (size_t i = 1; i < XmlMaxDepth; ++i) {
    open += "<a>";
    close += "</a>";
  }
  auto reader = Load(S("<r>" + open + "5" + close + "</r>"));
  // One a element fewer is entered than was written, because the typed read below enters the
  // innermost one itself. With a limit of 4, two are entered and the third is read.
  for (size_t i = 2; i < XmlMaxDepth; ++i) {
    reader->StartReadMetaInfo(M("a"));
  }
  uint32_t value = 0;
  reader->Read(M("a"), value);
  EXPECT_EQ(value, 5u);
}

// A hostile packet must not flood the log: one report per deserializer,
// while every operation still fails as before.
TEST(XmlPacketDeserializer, ABrokenPacketReportsOneAssertionInItsLife) {
  Testing::AssertionLog assertions;
  auto reader = Load(S("not XML at all"));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(Catch([&] { reader->StartReadMetaInfo(M("A")); }).Code, NotFound);
    EXPECT_EQ(Catch([&] { reader->FinishReadMetaInfo(M("A")); }).Code, NotFound);
    uint32_t value = 0;
    EXPECT_EQ(CatchRead(*reader, M("A"), value).Code, NoData);
  }
  EXPECT_EQ(assertions.Take(),
            std::vector<std::string>{"result && \"Cannot read xml document from string.\""});
}

TEST(XmlPacketDeserializer, EachDeserializerReportsItsOwnFirstAssertion) {
  Testing::AssertionLog assertions;
  // The limit of one report belongs to the reader and not to the process: two readers that fail
  // three times each leave two entries.
  auto first = Load(Packet("<A>1</A>"));
  auto second = Load(Packet("<A>1</A>"));
  for (Deserializer* reader : {first.get(), second.get()}) {
    reader->StartReadMetaInfo(M("A"));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Catch([&] { reader->FinishReadMetaInfo(M("B")); }).Code, Inconsistent);
    }
  }
  EXPECT_EQ(assertions.Take(),
            (std::vector<std::string>{"!\"XMLPacketDeserializer: Inconsistent meta.\"",
                                      "!\"XMLPacketDeserializer: Inconsistent meta.\""}));
}

TEST(XmlPacketDeserializer, LeavingWithAnotherDescriptorFailsAndStaysInside) {
  const auto traits = std::make_shared<const Serialization::MetaInfoTraitList>();
  MetaInfo withTraits = M("A");
  withTraits.Traits = traits;
  MetaInfo withExtraTraits = M("A");
  withExtraTraits.ExtraTraits = traits;
  struct Case {
    const char* What;
    MetaInfo Meta;
  };
  // The name has to match over its full length, since "A " begins with the element's name and is
  // still refused. For the trait rows the name is right, and the list alone causes the failure.
  const Case cases[] = {
      {"another name", M("B")},
      {"a prefix of the name", M("A ")},
      {"a trait list", withTraits},
      {"an extra trait list", withExtraTraits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Testing::AssertionLog assertions;
    // Each row needs a new reader, because the single report would already be spent after the
    // first failure.
    auto reader = Load(Packet("<A version=\"3\"><C>4</C></A>"));
    reader->StartReadMetaInfo(M("A"));
    const Raised raised = Catch([&] { reader->FinishReadMetaInfo(c.Meta); });
    EXPECT_EQ(raised.Code, Inconsistent);
    EXPECT_EQ(raised.Function, "FinishReadMetaInfo");
    // Only the first 31 characters, the fixed sentence and its space, are compared; what follows
    // is left open.
    EXPECT_EQ(raised.Text.substr(0, 31), "Cannot deserialize the object. ");
    EXPECT_EQ(assertions.Take(),
              std::vector<std::string>{"!\"XMLPacketDeserializer: Inconsistent meta.\""});
    // Still inside A: its version, its child.
    EXPECT_EQ(reader->GetSubjectVersion(), 3u);
    uint32_t value = 0;
    reader->Read(M("C"), value);
    EXPECT_EQ(value, 4u);
    reader->FinishReadMetaInfo(M("A"));
    // The refused exit did not damage the saved state: the right descriptor still leaves A, and
    // the root's version 0 applies again.
    EXPECT_EQ(reader->GetSubjectVersion(), 0u);
  }
}

// A read whose element cannot be left must not report success while the
// reader stays inside that element.
TEST(XmlPacketDeserializer, AReadThatCannotLeaveItsElementFails) {
  Testing::AssertionLog assertions;
  auto reader = Load(Packet("<A version=\"3\">5</A><B>6</B>"), 1);
  MetaInfo meta = M("A");
  meta.Traits = std::make_shared<const Serialization::MetaInfoTraitList>(
      Serialization::MetaInfoTraitList{{"Is", "StringValue", "Core::Progress"}});
  uint32_t value = 0;
  const Raised raised = CatchRead(*reader, meta, value);
  EXPECT_EQ(raised.Code, Inconsistent);
  // The function name shows that the lookup and the conversion succeeded and that leaving raised
  // the error.
  EXPECT_EQ(raised.Function, "FinishReadMetaInfo");
  EXPECT_EQ(assertions.Take(),
            std::vector<std::string>{"!\"XMLPacketDeserializer: Inconsistent meta.\""});
  // The value was converted, and the reader is where the failure left it.
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(reader->GetSubjectVersion(), 3u);
}

// A conversion that throws still leaves its element.
TEST(XmlPacketDeserializer, AReadWhoseConversionFailsLeavesItsElement) {
  // QQ= is a cut Base64 group, so the conversion throws after A has been entered.
  auto reader = Load(Packet("<A version=\"3\">QQ=</A><B>6</B>"), 1);
  ByteVector bytes;
  EXPECT_EQ(CatchRead(*reader, M("A"), bytes).Code, NoData);
  // The root's version 1 shows that A was left despite the exception. If it had not been, version
  // 3 would still apply and the read of B would look among A's children.
  EXPECT_EQ(reader->GetSubjectVersion(), 1u);
  uint32_t value = 0;
  reader->Read(M("B"), value);
  EXPECT_EQ(value, 6u);
}

TEST(XmlPacketDeserializer, LeavingTheRootEndsTheReading) {
  Testing::AssertionLog assertions;
  auto reader = Load(Packet("<A>1</A>"), 7);
  // The root's own name is given, so the failure comes from trying to leave the outermost level
  // and not from a name that differs.
  const Raised raised = Catch([&] { reader->FinishReadMetaInfo(M("XML_SERIALIZER")); });
  EXPECT_EQ(raised.Code, Inconsistent);
  EXPECT_EQ(raised.Function, "FinishReadMetaInfo");
  EXPECT_EQ(assertions.Take(), std::vector<std::string>{"CurrentTag"});
  // The version of the root level stays; nothing can be entered or read.
  EXPECT_EQ(reader->GetSubjectVersion(), 7u);
  EXPECT_EQ(reader->CurrentMetaInfo().Name, "");
  uint32_t value = 0;
  // From here on the reader answers like one whose packet did not load, with NoData for reads and
  // NotFound for entering and leaving. The version is the exception, as it still gives 7.
  EXPECT_EQ(CatchRead(*reader, M("A"), value).Code, NoData);
  EXPECT_EQ(Catch([&] { reader->StartReadMetaInfo(M("A")); }).Code, NotFound);
  // The same call raised Inconsistent the first time. With no current element left, it is now
  // NotFound.
  EXPECT_EQ(Catch([&] { reader->FinishReadMetaInfo(M("XML_SERIALIZER")); }).Code, NotFound);
  EXPECT_TRUE(assertions.Take().empty());
}

// A caller that asks for an interface by type name must be ready for null, even for the
// Deserializer interface that this object implements.
TEST(XmlPacketDeserializer, AnswersNoInterfaceByName) {
  auto reader = Load(Packet(""));
  EXPECT_EQ(reader->DynamicCast("PN13Serialization24ContainerAwareSerializerE"), nullptr);
  EXPECT_EQ(reader->DynamicCast("PN13Serialization12DeserializerE"), nullptr);
  EXPECT_EQ(reader->DynamicCast(nullptr), nullptr);
}

}  // namespace
