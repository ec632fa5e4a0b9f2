// Packets written by hand, as a peer may send them, read back: how elements
// are found, which version applies, and how each text becomes a value.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "common/serialized_error.h"
#include "file/memfile.h"
#include "serialize/deserializer.h"
#include "serialize/error_codes.h"
#include "serialize/meta_info.h"
#include "testing/assertion_log.h"
#include "testing/decimal_comma_locale.h"
#include "testing/packet_text.h"
#include "xml/binary_xml.h"
#include "xml/xml_node.h"

namespace {

using Serialization::Deserializer;
using Serialization::MetaInfo;
using Serialization::MetaInfoTraitList;
using Serialization::NamedMetaInfo;
using SerializeTesting::CodeThrown;
using SerializeTesting::Load;
using SerializeTesting::Packet;

// Inconsistent covers a lookup that misses, a descriptor that does not match on leaving, and a
// version asked of a packet that did not load. NotFound is what entering or leaving gives when
// nothing is loaded, and NoData is what a read gives there, or on bad Base64.
constexpr uint32_t Inconsistent = Serialization::ErrorMetadataInconsistent;
constexpr uint32_t NotFound = Serialization::ErrorMetaInfoNotFound;
constexpr uint32_t NoData = Serialization::ErrorNoData;

MetaInfo M(std::string name) { return NamedMetaInfo(std::move(name)); }

// With this flag set, a lookup may take only the child at the cursor and does not fall back to the
// search by name that M's descriptors allow.
MetaInfo Positional(std::string name) {
  MetaInfo meta = M(std::move(name));
  meta.Positional = true;
  return meta;
}

// The value of the only element V of a packet, read into a target that
// starts as initial.
template <typename T>
T ReadV(const std::string& content, T initial = T()) {
  // Each call loads a packet of its own, so no cursor or version carries over. Returning the
  // target shows whether it was written: with initial 7.0, a text that does not convert comes back
  // as 7.0.
  std::unique_ptr<Deserializer> reader = Load(Packet("<V>" + content + "</V>"));
  T value = initial;
  reader->Read(M("V"), value);
  return value;
}

// Zero or negative times skips the loop and gives an empty string.
std::string Repeated(std::string_view text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

// A failing read throws before the return, so the local value is lost. Tests that check an
// untouched target call Read with a variable of their own.
uint32_t ReadU32(Deserializer& reader, const char* name) {
  uint32_t value = 0;
  reader.Read(M(name), value);
  return value;
}

// A is asked for while position 0 holds B, so it is found by the search; then B is asked for while
// position 1 holds A, and is searched for as well.
TEST(PacketLookup, FieldsAreFoundInAnyOrder) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<B>2</B><A>1</A>"));
  EXPECT_EQ(ReadU32(*reader, "A"), 1u);
  EXPECT_EQ(ReadU32(*reader, "B"), 2u);
}

TEST(PacketLookup, RepeatedNamesAreReadInDocumentOrderUntilPositionsRunOut) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<A>1</A><A>2</A>"));
  EXPECT_EQ(ReadU32(*reader, "A"), 1u);
  EXPECT_EQ(ReadU32(*reader, "A"), 2u);
  uint32_t untouched = 77;
  // Two lookups have used positions 0 and 1. The third has no position left and fails without
  // searching, although children named A exist.
  EXPECT_EQ(CodeThrown([&] { reader->Read(M("A"), untouched); }), Inconsistent);
  EXPECT_EQ(untouched, 77u);
}

// The miss on X uses up position 0, so B matches directly at position 1. A then fails because
// position 2 is past the last child, not because A is absent.
TEST(PacketLookup, EveryLookupUsesUpOnePositionWhetherItSucceedsOrNot) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<A>1</A><B>2</B>"));
  uint32_t untouched = 77;
  EXPECT_EQ(CodeThrown([&] { reader->Read(M("X"), untouched); }), Inconsistent);
  EXPECT_EQ(untouched, 77u);
  EXPECT_EQ(ReadU32(*reader, "B"), 2u);
  EXPECT_EQ(CodeThrown([&] { ReadU32(*reader, "A"); }), Inconsistent);
  // Entering an element is a lookup too.
  std::unique_ptr<Deserializer> entering = Load(Packet("<A>1</A><B>2</B>"));
  EXPECT_EQ(CodeThrown([&] { entering->StartReadMetaInfo(M("X")); }), Inconsistent);
  entering->StartReadMetaInfo(M("B"));
  entering->FinishReadMetaInfo(M("B"));
  EXPECT_EQ(CodeThrown([&] { entering->StartReadMetaInfo(M("A")); }), Inconsistent);
}

// The cursor counts lookups, not the children actually read. After three lookups it stands at 3,
// past the last child, so C fails although it was never returned.
TEST(PacketLookup, SearchByNameIncludesChildrenAlreadyRead) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<A>1</A><B>2</B><C>3</C>"));
  EXPECT_EQ(ReadU32(*reader, "A"), 1u);
  EXPECT_EQ(ReadU32(*reader, "A"), 1u);  // position 1 holds B: found by search
  EXPECT_EQ(ReadU32(*reader, "B"), 2u);  // position 2 holds C: found by search
  EXPECT_EQ(CodeThrown([&] { ReadU32(*reader, "C"); }), Inconsistent);
}

// The first B meets A at position 0 and fails, yet still moves the cursor. The second B then
// matches at position 1, and A takes the third child, 3, rather than the first.
TEST(PacketLookup, PositionalTakesOnlyTheNextChild) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<A>1</A><B>2</B><A>3</A>"));
  uint32_t value = 0;
  EXPECT_EQ(CodeThrown([&] { reader->Read(Positional("B"), value); }), Inconsistent);
  reader->Read(Positional("B"), value);
  EXPECT_EQ(value, 2u);
  reader->Read(Positional("A"), value);
  EXPECT_EQ(value, 3u);

  std::unique_ptr<Deserializer> entering = Load(Packet("<A>1</A><B>2</B>"));
  EXPECT_EQ(CodeThrown([&] { entering->StartReadMetaInfo(Positional("B")); }), Inconsistent);
  entering->StartReadMetaInfo(Positional("B"));
  entering->FinishReadMetaInfo(Positional("B"));
}

// AB is searched for past ab, which differs only in case, and gives 3. Then a matches exactly at
// position 1, and abc fails although ab and a are prefixes of it.
TEST(PacketLookup, NamesCompareByteForByte) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<ab>1</ab><a>2</a><AB>3</AB>"));
  EXPECT_EQ(ReadU32(*reader, "AB"), 3u);
  EXPECT_EQ(ReadU32(*reader, "a"), 2u);
  EXPECT_EQ(CodeThrown([&] { ReadU32(*reader, "abc"); }), Inconsistent);
}

TEST(PacketLookup, LookupsStayAmongTheChildrenOfTheCurrentElement) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<Outer><Inner>5</Inner></Outer>"));
  EXPECT_EQ(CodeThrown([&] { ReadU32(*reader, "Inner"); }), Inconsistent);
  std::unique_ptr<Deserializer> nested =
      Load(Packet("<Outer><Inner>5</Inner></Outer><Inner>6</Inner>"));
  // Entering Outer starts a cursor of its own, so Inner gives 5 once and then runs out. Leaving
  // returns to the root's cursor, which stands at position 1 and finds the outer Inner, 6.
  nested->StartReadMetaInfo(M("Outer"));
  EXPECT_EQ(ReadU32(*nested, "Inner"), 5u);
  EXPECT_EQ(CodeThrown([&] { ReadU32(*nested, "Inner"); }), Inconsistent);
  nested->FinishReadMetaInfo(M("Outer"));
  EXPECT_EQ(ReadU32(*nested, "Inner"), 6u);
}

TEST(PacketLookup, CurrentMetaInfoNamesTheNextUnreadChild) {
  std::unique_ptr<Deserializer> reader =
      Load(Packet("<L><vector><item>1</item><item>2</item></vector></L>"));
  EXPECT_EQ(reader->CurrentMetaInfo().Name, "L");
  reader->StartReadMetaInfo(M("L"));
  reader->StartReadMetaInfo(M("vector"));
  std::vector<uint32_t> items;
  // CurrentMetaInfo only peeks. The read in the body is what moves the cursor, so a body that
  // skipped it would loop forever. An empty name means no child is left, which ends the loop after
  // two items.
  for (MetaInfo next = reader->CurrentMetaInfo(); next.Name == "item";
       next = reader->CurrentMetaInfo()) {
    EXPECT_EQ(next.Version, 0u);
    EXPECT_EQ(next.Traits, nullptr);
    EXPECT_FALSE(next.Positional);
    items.push_back(ReadU32(*reader, "item"));
  }
  EXPECT_EQ(items, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(reader->CurrentMetaInfo().Name, "");
  reader->FinishReadMetaInfo(M("vector"));
  reader->FinishReadMetaInfo(M("L"));
  // L was the root's only child and entering it used position 0, so after leaving it nothing is
  // next at the root either.
  EXPECT_EQ(reader->CurrentMetaInfo().Name, "");
}

TEST(PacketLookup, ContainersAndOptionalValuesReadBack) {
  std::unique_ptr<Deserializer> reader = Load(Packet(
      "<ParametersMap><map>"
      "<item><first>k1</first><second>v1</second></item>"
      "<item><first>k2</first><second>v&#32;</second></item>"
      "</map></ParametersMap>"
      "<Absent><optional_type><is_null>1</is_null></optional_type></Absent>"
      "<Present><optional_type><is_null>0</is_null><value>8</value></optional_type></Present>"));
  reader->StartReadMetaInfo(M("ParametersMap"));
  reader->StartReadMetaInfo(M("map"));
  std::vector<std::pair<std::string, String>> entries;
  // Each item must be entered and left once per round: entering moves the map's cursor, and
  // leaving brings the reader back to the map, where the next peek looks.
  while (reader->CurrentMetaInfo().Name == "item") {
    reader->StartReadMetaInfo(M("item"));
    std::pair<std::string, String> entry;
    reader->Read(M("first"), entry.first).Read(M("second"), entry.second);
    reader->FinishReadMetaInfo(M("item"));
    entries.push_back(entry);
  }
  reader->FinishReadMetaInfo(M("map"));
  reader->FinishReadMetaInfo(M("ParametersMap"));
  // The second value keeps its trailing space because it was written as a character reference;
  // plain white space at the end of a text is trimmed.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, String>>{{"k1", u"v1"}, {"k2", u"v "}}));

  for (const char* name : {"Absent", "Present"}) {
    reader->StartReadMetaInfo(M(name));
    reader->StartReadMetaInfo(M("optional_type"));
    bool isNull = false;
    reader->Read(M("is_null"), isNull);
    // The value may be read only when is_null is 0. Absent has no value element, so reading one
    // there would be a failed lookup.
    if (!isNull) {
      uint64_t value = 0;
      reader->Read(M("value"), value);
      EXPECT_EQ(value, 8u);
    }
    EXPECT_EQ(isNull, std::string(name) == "Absent");
    reader->FinishReadMetaInfo(M("optional_type"));
    reader->FinishReadMetaInfo(M(name));
  }
}

// An empty name makes no lookup: it reads the element the reader is in and moves no cursor, so it
// can be repeated. Entering and leaving with an empty name are likewise without effect, and N
// still has to be left by its own name.
TEST(PacketLookup, EmptyNameReadsTheCurrentElementsOwnText) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<N>12</N>"));
  reader->StartReadMetaInfo(M("N"));
  uint32_t value = 0;
  reader->Read(M(""), value);
  EXPECT_EQ(value, 12u);
  reader->Read(M(""), value);  // nothing entered or left: the same element again
  EXPECT_EQ(value, 12u);
  reader->StartReadMetaInfo(M(""));
  reader->FinishReadMetaInfo(M(""));
  reader->FinishReadMetaInfo(M("N"));
  EXPECT_EQ(reader->CurrentMetaInfo().Name, "");
}

TEST(PacketLookup, LeavingChecksTheDescriptorAndStaysOnMismatch) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<A version=\"5\"><B>1</B></A>"));
  reader->StartReadMetaInfo(M("A"));
  EXPECT_EQ(CodeThrown([&] { reader->FinishReadMetaInfo(M("X")); }), Inconsistent);
  MetaInfo withTraits = M("A");
  // The list is empty, but the pointer is set. That alone makes the descriptor differ from an
  // element entered without traits.
  withTraits.Traits = std::make_shared<const MetaInfoTraitList>();
  EXPECT_EQ(CodeThrown([&] { reader->FinishReadMetaInfo(withTraits); }), Inconsistent);
  MetaInfo withExtra = M("A");
  withExtra.ExtraTraits = std::make_shared<const MetaInfoTraitList>();
  EXPECT_EQ(CodeThrown([&] { reader->FinishReadMetaInfo(withExtra); }), Inconsistent);
  // Still inside A.
  EXPECT_EQ(reader->GetSubjectVersion(), 5u);
  // The three refused exits used up no position in A, so B still matches at position 0.
  EXPECT_EQ(ReadU32(*reader, "B"), 1u);
  reader->FinishReadMetaInfo(M("A"));
  EXPECT_EQ(reader->GetSubjectVersion(), 0u);
}

// Even the root's own name does not let the reader leave it, since the root was never entered with
// StartReadMetaInfo.
TEST(PacketLookup, LeavingTheRootFails) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<A>1</A>"));
  EXPECT_EQ(CodeThrown([&] { reader->FinishReadMetaInfo(M("XML_SERIALIZER")); }), Inconsistent);
}

// A typed read enters the element, converts its text and leaves with the same descriptor, so it
// meets the trait check that FinishReadMetaInfo makes.
TEST(PacketLookup, TypedReadWhoseDescriptorCarriesTraitsFails) {
  MetaInfo withTraits = M("A");
  withTraits.Traits = std::make_shared<const MetaInfoTraitList>();
  std::unique_ptr<Deserializer> reader = Load(Packet("<A>1</A>"));
  uint32_t value = 0;
  EXPECT_EQ(CodeThrown([&] { reader->Read(withTraits, value); }), Inconsistent);
}

// The log is opened before the packet is loaded so that it sees all reports of this reader. Three
// failed exits throw three times but add one entry.
TEST(PacketLookup, AtMostOneAssertionIsReportedButEveryErrorIsRaised) {
  Testing::AssertionLog assertions;
  std::unique_ptr<Deserializer> reader = Load(Packet("<A>1</A>"));
  reader->StartReadMetaInfo(M("A"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CodeThrown([&] { reader->FinishReadMetaInfo(M("X")); }), Inconsistent);
  }
  EXPECT_EQ(assertions.Take().size(), 1u);
}

// A version attribute is read as an unsigned decimal prefix, and 0 or no digits means inherit. So
// 12x gives 12, abc keeps 3, and -1 wraps to the largest 64-bit value.
TEST(PacketVersions, VersionsAreInheritedUnlessAnAttributeGivesOne) {
  std::unique_ptr<Deserializer> reader =
      Load(Packet("<Plain><Inner version=\"3\"><Deep>1</Deep><Zero version=\"0\"/>"
                  "<Word version=\"abc\"/><Nine version=\"9\"/><Digits version=\"12x\"/>"
                  "<Minus version=\"-1\"/>"
                  "</Inner></Plain>"),
           7);
  EXPECT_EQ(reader->GetSubjectVersion(), 7u);
  reader->StartReadMetaInfo(M("Plain"));
  EXPECT_EQ(reader->GetSubjectVersion(), 7u);
  reader->StartReadMetaInfo(M("Inner"));
  EXPECT_EQ(reader->GetSubjectVersion(), 3u);
  const std::pair<const char*, uint64_t> children[] = {
      {"Deep", 3}, {"Zero", 3},    {"Word", 3},
      {"Nine", 9}, {"Digits", 12}, {"Minus", 18446744073709551615ull}};
  for (const auto& [name, version] : children) {
    reader->StartReadMetaInfo(M(name));
    EXPECT_EQ(reader->GetSubjectVersion(), version) << name;
    // Leaving must bring back Inner's 3 each time. If a child's version stayed in force, Word
    // would report a value left by an earlier sibling instead of the inherited one.
    reader->FinishReadMetaInfo(M(name));
    EXPECT_EQ(reader->GetSubjectVersion(), 3u) << "after " << name;
  }
  reader->FinishReadMetaInfo(M("Inner"));
  EXPECT_EQ(reader->GetSubjectVersion(), 7u);
  reader->FinishReadMetaInfo(M("Plain"));
  EXPECT_EQ(reader->GetSubjectVersion(), 7u);
}

// The root's version 4 is ignored and the initial 2 given to the factory applies. The child's
// attribute does count, up to the largest 64-bit value.
TEST(PacketVersions, RootAttributesAreNotRead) {
  const std::string packet =
      "<XML_SERIALIZER version=\"4\"><A version=\"18446744073709551615\"/>"
      "</XML_SERIALIZER>";
  std::unique_ptr<Deserializer> reader = Load(packet, 2);
  EXPECT_EQ(reader->GetSubjectVersion(), 2u);
  reader->StartReadMetaInfo(M("A"));
  EXPECT_EQ(reader->GetSubjectVersion(), 18446744073709551615ull);
}

// The read enters A, where version 6 applies, and leaves it again, so the initial 1 is back
// afterwards.
TEST(PacketVersions, TypedReadsLeaveTheVersionAsTheyFoundIt) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<A version=\"6\">1</A>"), 1);
  EXPECT_EQ(ReadU32(*reader, "A"), 1u);
  EXPECT_EQ(reader->GetSubjectVersion(), 1u);
}

// Each is read by hand: no packet that fails to load may throw from the
// factory, and every later operation fails the same way.
TEST(PacketLoading, PacketThatDoesNotLoadStopsTheDeserializer) {
  // The 300 levels must stay above the loader's depth limit. If that limit were raised past them,
  // this packet would load and its row would fail.
  const std::pair<const char*, std::string> packets[] = {
      {"not XML", "not xml at all"},
      {"cut short", "\xEF\xBB\xBF<XML_SERIALIZER><A>1</A>"},
      {"no root", "<?xml version=\"1.0\"?>"},
      {"nothing", ""},
      {"deeper than the loader goes", Repeated("<a>", 300) + Repeated("</a>", 300)},
  };
  for (const auto& [what, bytes] : packets) {
    Testing::AssertionLog assertions;
    std::unique_ptr<Deserializer> reader;
    // A load failure has to show up in the operations, not in the factory. ASSERT is needed
    // because the lines below use the reader.
    ASSERT_NO_THROW(reader = Load(bytes, 3)) << what;
    uint32_t value = 5;
    EXPECT_EQ(CodeThrown([&] { reader->Read(M("A"), value); }), NoData) << what;
    EXPECT_EQ(CodeThrown([&] { reader->Read(M(""), value); }), NoData) << what;
    EXPECT_EQ(value, 5u) << what;
    // The code depends on the operation and not on why the load failed: every row gives NoData for
    // reads, NotFound for entering and leaving, and Inconsistent for the version.
    EXPECT_EQ(CodeThrown([&] { reader->StartReadMetaInfo(M("A")); }), NotFound) << what;
    EXPECT_EQ(CodeThrown([&] { reader->FinishReadMetaInfo(M("A")); }), NotFound) << what;
    EXPECT_EQ(CodeThrown([&] { reader->GetSubjectVersion(); }), Inconsistent) << what;
    // A code of 0 means nothing was thrown. An empty name does no lookup, so entering with it
    // succeeds even when there is no element.
    EXPECT_EQ(CodeThrown([&] { reader->StartReadMetaInfo(M("")); }), 0u) << what;
    EXPECT_EQ(reader->CurrentMetaInfo().Name, "") << what;
    // Stopped stays stopped.
    EXPECT_EQ(CodeThrown([&] { reader->Read(M("A"), value); }), NoData) << what;
    // The one entry covers the load and all the failed calls after it, because a reader reports at
    // most once.
    EXPECT_EQ(assertions.Take().size(), 1u) << what;
  }
  Testing::AssertionLog assertions;
  // A null pointer with size 0 must be accepted as an empty packet: the factory returns a reader,
  // and the failure comes from its first operation.
  std::unique_ptr<Deserializer> null = Serialization::CreateXMLPacketDeserializer(nullptr, 0, 0);
  EXPECT_EQ(CodeThrown([&] { null->StartReadMetaInfo(M("A")); }), NotFound);
}

// The root's name and attributes are not checked, and comments and indentation do not count as
// children that could hide A. In the last row Z holds position 0, so A comes from the search.
TEST(PacketLoading, AnyDocumentTheLoaderReadsIsAPacket) {
  const std::pair<const char*, std::string> packets[] = {
      {"no byte-order mark", "<XML_SERIALIZER><A>5</A></XML_SERIALIZER>"},
      {"declaration, comments, indentation",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- reply -->\n<XML_SERIALIZER>\n"
       "  <!-- a -->\n  <A other=\"x\">5</A>\n</XML_SERIALIZER>\n"},
      {"another root", "<Whatever><A>5</A></Whatever>"},
      {"empty-element tags around", "<R><Z/><A>5</A><Y/></R>"},
  };
  for (const auto& [what, bytes] : packets) {
    std::unique_ptr<Deserializer> reader = Load(bytes);
    uint32_t value = 0;
    ASSERT_EQ(CodeThrown([&] { reader->Read(M("A"), value); }), 0u) << what;
    EXPECT_EQ(value, 5u) << what;
  }
}

TEST(PacketLoading, BinaryPacketsAreRead) {
  auto root = std::make_unique<xml_node>("Anything");
  auto number = std::make_unique<xml_node>("A");
  number->Text[0] = u"42";
  // The move hands the child to its parent, so its text and attributes must be set before this
  // call.
  xml_node_insert_child(root.get(), root->Text.size(), std::move(number));
  auto text = std::make_unique<xml_node>("S");
  text->Text[0] = u"x y\u00e9";
  xml_node_set_attribute(text.get(), "version", u"3");
  xml_node_insert_child(root.get(), root->Text.size(), std::move(text));

  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  ASSERT_TRUE(WriteBinaryXml(*root, *file));
  // The size is passed explicitly because binary data may hold zero bytes, at which a construction
  // from the pointer alone would stop.
  const std::string bytes(reinterpret_cast<const char*>(file->GetData()), file->GetSize());
  ASSERT_EQ(bytes.substr(0, 4), "BXML");

  std::unique_ptr<Deserializer> reader = Load(bytes, 1);
  String value;
  // S is the second child, so it is searched for from position 0. A is then asked for at position
  // 1, which holds S, and is found by search too.
  reader->StartReadMetaInfo(M("S"));
  EXPECT_EQ(reader->GetSubjectVersion(), 3u);
  reader->Read(M(""), value);
  reader->FinishReadMetaInfo(M("S"));
  EXPECT_EQ(value, u"x y\u00e9");
  EXPECT_EQ(ReadU32(*reader, "A"), 42u);
}

TEST(PacketLoading, BytesAreNotReadAfterConstruction) {
  auto bytes = std::make_unique<std::string>(Packet("<A>9</A>"));
  std::unique_ptr<Deserializer> reader = Load(*bytes);
  // The buffer is overwritten before it is freed, so a reader that kept a pointer into it would
  // meet x characters rather than memory that may still hold the old packet.
  bytes->assign(bytes->size(), 'x');
  bytes.reset();
  EXPECT_EQ(ReadU32(*reader, "A"), 9u);
}

// Even the name of the Deserializer interface itself is answered with null, as are an empty name
// and a null pointer.
TEST(PacketLoading, CastByNameAnswersNothing) {
  std::unique_ptr<Deserializer> reader = Load(Packet(""));
  EXPECT_EQ(reader->DynamicCast("PN13Serialization24ContainerAwareSerializerE"), nullptr);
  EXPECT_EQ(reader->DynamicCast("PN13Serialization12DeserializerE"), nullptr);
  EXPECT_EQ(reader->DynamicCast(""), nullptr);
  EXPECT_EQ(reader->DynamicCast(nullptr), nullptr);
}

// One text read into every integer type and a boolean.
struct IntegerCase {
  const char* Text;
  uint8_t U8;
  uint16_t U16;
  uint32_t U32;
  uint64_t U64;
  int16_t I16;
  int32_t I32;
  int64_t I64;
  bool Bool;
};

// Unsigned targets take a strtoull result and signed ones a strtoll result, each cut to its width.
// 40000 becomes 64 in eight bits, since 40000 - 156 * 256 = 64, and -25536 in a signed sixteen.
// For 9223372036854775808 the unsigned low bits are 0, while strtoll stops at INT64_MAX, whose low
// bits give -1.
TEST(PacketConversions, IntegersFollowTheStrtoullAndStrtollRules) {
  const IntegerCase cases[] = {
      {"42abc", 42u, 42u, 42u, 42uLL, 42, 42, 42LL, true},
      {"4294967297", 1u, 1u, 1u, 4294967297uLL, 1, 1, 4294967297LL, true},
      {"-1", 255u, 65535u, 4294967295u, UINT64_MAX, -1, -1, -1LL, true},
      {"", 0u, 0u, 0u, 0uLL, 0, 0, 0LL, false},
      {"abc", 0u, 0u, 0u, 0uLL, 0, 0, 0LL, false},
      {"+5", 5u, 5u, 5u, 5uLL, 5, 5, 5LL, true},
      {"007", 7u, 7u, 7u, 7uLL, 7, 7, 7LL, true},
      {"&#32;7", 7u, 7u, 7u, 7uLL, 7, 7, 7LL, true},
      {"&#9;-7", 249u, 65529u, 4294967289u, 18446744073709551609uLL, -7, -7, -7LL, true},
      {"- 5", 0u, 0u, 0u, 0uLL, 0, 0, 0LL, false},
      {"0x10", 0u, 0u, 0u, 0uLL, 0, 0, 0LL, false},
      {"256", 0u, 256u, 256u, 256uLL, 256, 256, 256LL, true},
      {"65536", 0u, 0u, 65536u, 65536uLL, 0, 65536, 65536LL, true},
      {"40000", 64u, 40000u, 40000u, 40000uLL, -25536, 40000, 40000LL, true},
      {"-32769", 255u, 32767u, 4294934527u, 18446744073709518847uLL, 32767, -32769, -32769LL, true},
      {"99999999999999999999", 255u, 65535u, 4294967295u, UINT64_MAX, -1, -1, INT64_MAX, true},
      {"-99999999999999999999", 255u, 65535u, 4294967295u, UINT64_MAX, 0, 0, INT64_MIN, true},
      {"18446744073709551615", 255u, 65535u, 4294967295u, UINT64_MAX, -1, -1, INT64_MAX, true},
      {"-9223372036854775808", 0u, 0u, 0u, 9223372036854775808uLL, 0, 0, INT64_MIN, true},
      {"9223372036854775808", 0u, 0u, 0u, 9223372036854775808uLL, -1, -1, INT64_MAX, true},
      {"2", 2u, 2u, 2u, 2uLL, 2, 2, 2LL, true},
  };
  for (const IntegerCase& c : cases) {
    const std::string text = c.Text;
    // No row expects 99, so a target left unwritten fails the comparison. Texts without digits
    // must store 0, unlike doubles, which keep the old value.
    EXPECT_EQ(ReadV<uint8_t>(text, 99), c.U8) << text;
    EXPECT_EQ(ReadV<uint16_t>(text, 99), c.U16) << text;
    EXPECT_EQ(ReadV<uint32_t>(text, 99), c.U32) << text;
    EXPECT_EQ(ReadV<uint64_t>(text, 99), c.U64) << text;
    EXPECT_EQ(ReadV<int16_t>(text, 99), c.I16) << text;
    EXPECT_EQ(ReadV<int32_t>(text, 99), c.I32) << text;
    EXPECT_EQ(ReadV<int64_t>(text, 99), c.I64) << text;
    // The target starts as the opposite of the expected value. The boolean tests the whole number,
    // not a cut one: 256 is true although its low byte is 0.
    EXPECT_EQ(ReadV<bool>(text, !c.Bool), c.Bool) << text;
  }
}

// The first piece is the text before the first child. In the last line that piece is empty, so the
// result is 0: neither the child's 3, nor the 4 after it, nor the initial 1.
TEST(PacketConversions, ScalarsComeFromTheFirstTextPieceOnly) {
  EXPECT_EQ(ReadV<uint32_t>("5<traits><trait  name=\"Is\" type=\"StringValue\">9</trait>"
                            "</traits>"),
            5u);
  EXPECT_EQ(ReadV<String>("ab<x>zz</x>cd"), u"ab");
  EXPECT_EQ(ReadV<std::string>("ab<x>zz</x>cd"), "ab");
  EXPECT_EQ(ReadV<int64_t>("<x>3</x>4", 1), 0);
}

struct DoubleCase {
  const char* Text;
  double Value;
};

TEST(PacketConversions, DoublesAreScannedAndKeptWhenTheyDoNotConvert) {
  const DoubleCase cases[] = {
      {"1.5", 1.5},     {"1e3", 1000.0},
      {"-0.25", -0.25}, {"2.5x", 2.5},
      {".5", 0.5},      {"+.5e1", 5.0},
      {"1,5", 1.0},     {"&#32;3.5", 3.5},
      {"0x1p3", 8.0},   {"1.23457e+06", 1234570.0},
      {"abc", 7.0},     {"", 7.0},
      {"-", 7.0},
  };
  for (const DoubleCase& c : cases) {
    EXPECT_EQ(ReadV<double>(c.Text, 7.0), c.Value) << c.Text;
  }
  EXPECT_EQ(ReadV<double>("inf", 7.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ReadV<double>("-inf", 7.0), -std::numeric_limits<double>::infinity());
  // NaN compares unequal to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(ReadV<double>("nan", 7.0)));
}

TEST(PacketConversions, DoublesIgnoreTheProcessLocale) {
  Testing::DecimalCommaLocale locale;
  if (!locale.Active()) GTEST_SKIP() << "no decimal-comma locale here";
  EXPECT_EQ(ReadV<double>("1.5", 7.0), 1.5);
  // A scan that followed the locale would take the comma as the decimal mark and give 1.5 here.
  EXPECT_EQ(ReadV<double>("1,5", 7.0), 1.0);
}

TEST(PacketConversions, GuidsParseOrLeaveTheTargetAlone) {
  Common::Guid expected;
  expected.Data1 = 0x6B29FC40;
  expected.Data2 = 0xCA47;
  expected.Data3 = 0x4067;
  // The last eight bytes stand in the order in which the text writes them, B31D and then
  // 00DD010662DA.
  const uint8_t tail[8] = {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
  for (int i = 0; i < 8; ++i) expected.Data4[i] = tail[i];
  Common::Guid sentinel;
  sentinel.Data1 = 0x11111111;

  EXPECT_EQ(ReadV<Common::Guid>("6B29FC40-CA47-4067-B31D-00DD010662DA", sentinel), expected);
  EXPECT_EQ(ReadV<Common::Guid>("6b29fc40-ca47-4067-b31d-00dd010662da", sentinel), expected);
  // Text that is not a bare, complete GUID raises nothing, so a caller can notice it only by the
  // target keeping its old value. Braces are refused as well.
  for (const char* bad : {"", "6B29FC40-CA47", "{6B29FC40-CA47-4067-B31D-00DD010662DA}",
                          "zzzzzzzz-CA47-4067-B31D-00DD010662DA"}) {
    EXPECT_EQ(ReadV<Common::Guid>(bad, sentinel), sentinel) << bad;
  }
}

struct TextReadCase {
  const char* Content;
  String Value;
};

// Plain white space is trimmed at the ends and collapsed inside, while characters written as
// references are kept. So "a &#32; b" has three spaces: one plain, one from the reference, one
// plain. A lone surrogate given as a reference comes through unchanged.
TEST(PacketConversions, TextsComeBackFromTheirWrittenForms) {
  const TextReadCase cases[] = {
      {"", u""},
      {"a b", u"a b"},
      {"&#32;a&#32;", u" a "},
      {"a &#32; b", u"a   b"},
      {"  a \n  b  ", u"a b"},
      {"<![CDATA[x\r\ny]]>", u"x\ny"},
      {"&lt;&amp;&gt;&quot;&apos;>", u"<&>\"'>"},
      {"a&#10;b&#13;&#9;", u"a\nb\r\t"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00e9\u20ac\U0001F600"},
      {"&#55296;&#65535;", String{char16_t{0xD800}, char16_t{0xFFFF}}},
  };
  for (const TextReadCase& c : cases) {
    EXPECT_EQ(ReadV<String>(c.Content), c.Value) << c.Content;
  }
}

struct NarrowReadCase {
  const char* Content;
  std::string Value;
};

// Each UTF-16 unit gives its low byte, and the first zero byte ends the text. U+0141 gives 0x41,
// which is A; for the emoji, D83D gives 0x3D, an equals sign, and DE00 gives zero and stops.
TEST(PacketConversions, NarrowTextsKeepTheLowByteUpToAZeroByte) {
  const NarrowReadCase cases[] = {
      {"\xC3\xA9", "\xE9"},
      {"&#321;", "A"},                // U+0141
      {"\xE2\x82\xAC", "\xAC"},       // U+20AC
      {"a&#256;b", "a"},              // U+0100 has a zero low byte
      {"ab\xF0\x9F\x98\x80", "ab="},  // D83D DE00
      {"x&#13;y", "x\ry"},
  };
  for (const NarrowReadCase& c : cases) {
    EXPECT_EQ(ReadV<std::string>(c.Content, "old"), c.Value) << c.Content;
  }
}

struct Base64Case {
  const char* Content;
  bool Accepted;
  ByteVector Bytes;
};

// White space is skipped wherever it stands, but padding must complete a group of four and nothing
// may follow it. The URL-safe characters - and _ are refused.
TEST(PacketConversions, ByteArraysAreStrictBase64) {
  const Base64Case cases[] = {
      {"", true, {}},
      {"QQ==", true, {0x41}},
      {"QUI=", true, {0x41, 0x42}},
      {"YWJj", true, {'a', 'b', 'c'}},
      {"+/+/", true, {0xFB, 0xFF, 0xBF}},
      {"Q Q = =", true, {0x41}},
      {"<![CDATA[YW\r\nJj\t]]>", true, {'a', 'b', 'c'}},
      {"&#9;YWJj&#13;", true, {'a', 'b', 'c'}},
      {"QQ=", false, {}},
      {"QQ", false, {}},
      {"QQ==QQ==", false, {}},
      {"QQ-=", false, {}},
      {"YW_j", false, {}},
      {"\xC3\xA9QQ=", false, {}},
      {"=", false, {}},
  };
  for (const Base64Case& c : cases) {
    std::unique_ptr<Deserializer> reader =
        Load(Packet(std::string("<V>") + c.Content + "</V><W>" + c.Content + "</W>"));
    // The vector starts longer than any expected result, so bytes left behind by a read that did
    // not replace the content would show.
    ByteVector bytes{9, 9, 9, 9, 9, 9, 9, 9};
    SharedByteBuffer shared;
    const uint32_t vectorCode = CodeThrown([&] { reader->Read(M("V"), bytes); });
    const uint32_t sharedCode = CodeThrown([&] { reader->Read(M("W"), shared); });
    if (!c.Accepted) {
      EXPECT_EQ(vectorCode, NoData) << c.Content;
      EXPECT_EQ(sharedCode, NoData) << c.Content;
      continue;
    }
    ASSERT_EQ(vectorCode, 0u) << c.Content;
    ASSERT_EQ(sharedCode, 0u) << c.Content;
    EXPECT_EQ(bytes, c.Bytes) << c.Content;
    ASSERT_EQ(shared.Size, c.Bytes.size()) << c.Content;
    // An empty text is a valid value of no bytes. For the shared buffer that means a null Data
    // with Size 0, not an allocation of length zero.
    if (c.Bytes.empty()) {
      EXPECT_EQ(shared.Data, nullptr) << c.Content;
    } else {
      EXPECT_EQ(ByteVector(shared.Data.get(), shared.Data.get() + shared.Size), c.Bytes)
          << c.Content;
    }
  }
}

TEST(PacketConversions, ErrorsAreRebuiltFromTheirSerializedForm) {
  // 01, code 0x1234, location 0x55, "x", end; then the reason 0x42, 0x66, "why".
  const Common::Error one = ReadV<Common::Error>("ATQSAABVAAAAAAAAAHgAAA==");
  EXPECT_EQ(one.GetCode(), 0x1234u);
  EXPECT_EQ(one.GetText(), u"x");
  EXPECT_TRUE(one.GetReason().IsEmpty());

  const Common::Error chain = ReadV<Common::Error>("ATQSAABVAAAAAAAAAHgAAEIAAABmAAAAAAAAAHdoeQAA");
  EXPECT_EQ(chain.GetCode(), 0x1234u);
  EXPECT_EQ(chain.GetReason().GetCode(), 0x42u);
  EXPECT_EQ(chain.GetReason().GetText(), u"why");

  // The old error is not empty, so the two reads below show that an empty result replaces the
  // target instead of leaving it alone.
  const Common::Error old(0x77, "old", Common::ErrorLocation{1, nullptr, nullptr, 0});
  EXPECT_TRUE(ReadV<Common::Error>("AQ==", old).IsEmpty());
  EXPECT_TRUE(ReadV<Common::Error>("", old).IsEmpty());
  // Valid Base64 that holds no well-formed error does not throw. The result is itself an error
  // that carries the malformed code, so a caller has to look at the value.
  EXPECT_EQ(ReadV<Common::Error>("AAAA").GetCode(), Common::ErrorMalformedSerializedError);
  // Bad Base64 does throw, as it does for byte arrays.
  EXPECT_EQ(CodeThrown([] { ReadV<Common::Error>("AQ="); }), NoData);
}

}  // namespace
