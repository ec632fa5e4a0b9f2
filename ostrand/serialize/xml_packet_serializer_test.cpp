/*
 * Checks the exact bytes an XML packet serializer produces, along with the state it shows between
 * calls. Written usually does the work: it creates a fresh serializer, runs a callback of writes
 * on it and detaches the packet, which is then compared with Packet, the expected content inside
 * the fixed frame. Tests that look at exceptions, the open element or the side field hold the
 * serializer themselves and detach last, if at all. Expected text is mostly spelled out; for
 * errors and doubles it is derived from SerializeError and snprintf.
 */
#include "serialize/xml_packet_serializer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/serialized_error.h"
#include "testing/byte_pieces.h"
#include "testing/decimal_comma_locale.h"

namespace {

using Serialization::CreateXMLPacketSerializer;
using Serialization::MetaInfo;
using Serialization::MetaInfoTrait;
using Serialization::MetaInfoTraitList;
using Serialization::NamedMetaInfo;
using Serialization::Serializer;
using Serialization::XMLPacketSerializer;
using Guid = Common::GuidTemplate<Common::LittleEndian>;

// The bytes around every packet: EF BB BF "<XML_SERIALIZER>" ... "</XML_SERIALIZER>".
std::string Packet(const std::string& inner) {
  // Takes content that is already escaped, so expectations have to spell out references and CDATA
  // themselves.
  return "\xEF\xBB\xBF<XML_SERIALIZER>" + inner + "</XML_SERIALIZER>";
}

// Ends the packet and copies it out. The string is built with the buffer's size, so a zero byte
// would not cut it short.
std::string Detach(Serializer& serializer) {
  const SharedByteBuffer buffer = serializer.DetachBuffer();
  return {reinterpret_cast<const char*>(buffer.Data.get()), buffer.Size};
}

// The packet that write gives on a new serializer of the selector.
std::string Written(const std::function<void(Serializer&)>& write, uint32_t selector = 0) {
  // State such as open elements or a skipped start belongs to one serializer, so sharing one
  // between calls would make expectations depend on their order.
  const auto serializer = CreateXMLPacketSerializer(3, selector);
  write(*serializer);
  return Detach(*serializer);
}

// Version 0 gives a start tag without the attribute.
MetaInfo Versioned(const std::string& name, uint64_t version) {
  MetaInfo meta = NamedMetaInfo(name);
  meta.Version = version;
  return meta;
}

// Three numbers stand side by side and are easily swapped: selector, version, selector version.
// Selected("A", 2, 1, 7) shows version 7 to a serializer with selector 2 and version 1 to one with
// selector 0.
MetaInfo Selected(const std::string& name, uint32_t selector, uint64_t version,
                  uint64_t selectorVersion) {
  MetaInfo meta = Versioned(name, version);
  meta.Selector = selector;
  meta.SelectorVersion = selectorVersion;
  return meta;
}

// Gives a pointer that is not null even for an empty list, which matters because a null pointer
// means no traits block at all.
std::shared_ptr<const MetaInfoTraitList> Traits(MetaInfoTraitList traits) {
  return std::make_shared<const MetaInfoTraitList>(std::move(traits));
}

// 3 bytes of mark, 16 of start tag and 17 of end tag are present without a single write.
TEST(XMLPacketSerializer, AnEmptyPacketIsItsThirtySixBytes) {
  const std::string expected("\xEF\xBB\xBF<XML_SERIALIZER></XML_SERIALIZER>");
  ASSERT_EQ(expected.size(), 36u);

  const auto forBuffer = CreateXMLPacketSerializer(3, 0);
  const SharedByteBuffer buffer = forBuffer->DetachBuffer();
  ASSERT_EQ(buffer.Size, 36u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data.get()), buffer.Size), expected);

  // A different first argument from the one above; the empty packet must come out the same.
  const auto forVector = CreateXMLPacketSerializer(2, 0);
  // The old content must be replaced, not added to: the comparison below covers the whole vector.
  ByteVector out = {'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};
  forVector->DetachTo(out);
  EXPECT_EQ(out, Testing::S(expected));
}

TEST(XMLPacketSerializer, ValuesFollowOneAnotherWithoutWhiteSpace) {
  const std::string packet = Written([](Serializer& s) {
    s.Write(NamedMetaInfo("Total"), uint32_t{5}).Write(NamedMetaInfo("Message"), String(u"a b"));
  });
  // The mark is given as byte values and the frame is written out, so this check does not lean on
  // Packet and would catch a mistake in that helper.
  EXPECT_EQ(Testing::S(packet),
            Testing::Cat({{0xEF, 0xBB, 0xBF},
                          Testing::S("<XML_SERIALIZER><Total>5</Total><Message>a b</Message>"
                                     "</XML_SERIALIZER>")}));
}

TEST(XMLPacketSerializer, EachTypedValueGivesItsElement) {
  // The first three parts are printed as numbers and the last eight bytes in their order; the zero
  // byte and the bytes 01 and 06 must keep their leading zeros.
  const Guid guid{0x6B29FC40, 0xCA47, 0x4067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  // This form of make_shared leaves the array uninitialised, so all three bytes have to be set
  // before a row encodes them.
  const auto bytes = std::make_shared_for_overwrite<uint8_t[]>(3);
  bytes[0] = 'a';
  bytes[1] = 'b';
  bytes[2] = 'c';
  const MetaInfo v = NamedMetaInfo("V");
  // Element includes the tags, because some rows use their own description with a version or an
  // empty name instead of the shared one.
  struct Case {
    const char* Type;
    std::function<void(Serializer&)> Write;
    std::string Element;
  };
  const Case cases[] = {
      {"bool true", [&](Serializer& s) { s.Write(v, true); }, "<V>1</V>"},
      {"bool false", [&](Serializer& s) { s.Write(v, false); }, "<V>0</V>"},
      {"u8 200", [&](Serializer& s) { s.Write(v, uint8_t{200}); }, "<V>200</V>"},
      {"u8 0", [&](Serializer& s) { s.Write(v, uint8_t{0}); }, "<V>0</V>"},
      {"guid", [&](Serializer& s) { s.Write(v, guid); },
       "<V>6B29FC40-CA47-4067-B31D-00DD010662DA</V>"},
      {"guid zero", [&](Serializer& s) { s.Write(v, Guid{}); },
       "<V>00000000-0000-0000-0000-000000000000</V>"},
      {"empty error", [&](Serializer& s) { s.Write(v, Common::Error()); }, "<V>AQ==</V>"},
      {"String", [&](Serializer& s) { s.Write(v, String(u"x\u00E9")); }, "<V>x\xC3\xA9</V>"},
      {"empty String", [&](Serializer& s) { s.Write(v, String()); }, "<V></V>"},
      {"u32 max", [&](Serializer& s) { s.Write(v, uint32_t{4294967295u}); }, "<V>4294967295</V>"},
      {"double", [&](Serializer& s) { s.Write(v, 0.1); }, "<V>0.1</V>"},
      {"u64 max", [&](Serializer& s) { s.Write(v, std::numeric_limits<uint64_t>::max()); },
       "<V>18446744073709551615</V>"},
      {"i32 min", [&](Serializer& s) { s.Write(v, std::numeric_limits<int32_t>::min()); },
       "<V>-2147483648</V>"},
      {"i64 min", [&](Serializer& s) { s.Write(v, std::numeric_limits<int64_t>::min()); },
       "<V>-9223372036854775808</V>"},
      {"i64 7", [&](Serializer& s) { s.Write(v, int64_t{7}); }, "<V>7</V>"},
      {"narrow", [&](Serializer& s) { s.Write(v, std::string("x\xE9")); }, "<V>x\xC3\xA9</V>"},
      {"empty narrow", [&](Serializer& s) { s.Write(v, std::string()); }, "<V></V>"},
      {"i16 -2", [&](Serializer& s) { s.Write(v, int16_t{-2}); }, "<V>-2</V>"},
      {"i16 min", [&](Serializer& s) { s.Write(v, int16_t{-32768}); }, "<V>-32768</V>"},
      {"u16 max", [&](Serializer& s) { s.Write(v, uint16_t{65535}); }, "<V>65535</V>"},
      {"ByteVector abc",
       [&](Serializer& s) {
         // Gives the same text as the shared buffer with these three bytes further down: the two
         // byte types have one form in the packet.
         s.Write(v, ByteVector{'a', 'b', 'c'});
       },
       "<V>YWJj</V>"},
      {"ByteVector A", [&](Serializer& s) { s.Write(v, ByteVector{0x41}); }, "<V>QQ==</V>"},
      {"ByteVector empty", [&](Serializer& s) { s.Write(v, ByteVector{}); }, "<V></V>"},
      {"SharedByteBuffer abc",
       [&](Serializer& s) {
         s.Write(v, SharedByteBuffer{bytes, 3});
       },
       "<V>YWJj</V>"},
      {"SharedByteBuffer its size only",
       [&](Serializer& s) {
         // The same array as in the row before, with size 1. Only 'a' may be encoded: 0x61 splits
         // into 24 and 16, which is YQ, and two '=' fill the group.
         s.Write(v, SharedByteBuffer{bytes, 1});
       },
       "<V>YQ==</V>"},
      {"SharedByteBuffer empty", [&](Serializer& s) { s.Write(v, SharedByteBuffer{}); }, "<V></V>"},
      {"version attribute", [&](Serializer& s) { s.Write(Versioned("Flag", 3), true); },
       "<Flag version=\"3\">1</Flag>"},
      {"largest version",
       [&](Serializer& s) {
         // The largest 64-bit value must appear unsigned and with all 20 digits.
         s.Write(Versioned("Flag", std::numeric_limits<uint64_t>::max()), true);
       },
       "<Flag version=\"18446744073709551615\">1</Flag>"},
      {"empty name, content only", [&](Serializer& s) { s.Write(NamedMetaInfo(""), 5u); }, "5"},
  };
  // The rows capture the locals above by reference, which is fine because they run before the test
  // returns.
  for (const Case& c : cases) {
    EXPECT_EQ(Written(c.Write), Packet(c.Element)) << c.Type;
  }
}

// XML readers turn CR LF into LF, so a line feed written as CR LF inside CDATA is read back as one
// LF. A text with a CR of its own can't use that form, since the CR would be lost; it is written
// with &#13; and &#10; instead.
TEST(XMLPacketSerializer, TextsAreEscapedSoThatTheReaderGivesThemBack) {
  struct Case {
    String Text;
    std::string Content;
  };
  const Case cases[] = {
      {u"a b", "a b"},
      {u"a ", "a&#32;"},
      {u" a", "&#32;a"},
      {u"a   b", "a &#32; b"},
      {u" ", "&#32;"},
      {u"a\tb", "a&#9;b"},
      {u"one\ntwo", "<![CDATA[one\r\ntwo]]>"},
      {u"\tone \n two\n", "<![CDATA[\tone \r\n two\r\n]]>"},
      {u"a]]>\nb", "a]]>&#10;b"},
      {u"a\r\nb", "a&#13;&#10;b"},
      {u"a\n\x01", "a&#10;&#1;"},
      {u"a<b&c>d\"e'f", "a&lt;b&amp;c>d\"e'f"},
      {u"<\n&", "<![CDATA[<\r\n&]]>"},
      {String(u"a\0b", 3), "a&#0;b"},
      {u"\xD800", "&#55296;"},
      {u"x\xDC00", "x&#56320;"},
      {u"\xFFFE\xFFFF", "&#65534;&#65535;"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {u"\xD83D\xDE00\n", "<![CDATA[\xF0\x9F\x98\x80\r\n]]>"},
      {u"\xD800\n", "&#55296;&#10;"},
      {u"\u20AC\u00E9", "\xE2\x82\xAC\xC3\xA9"},
  };
  for (const Case& c : cases) {
    const std::string packet = Written([&](Serializer& s) { s.Write(NamedMetaInfo("T"), c.Text); });
    // The rows have no title, so the expected content names the one that failed.
    EXPECT_EQ(packet, Packet("<T>" + c.Content + "</T>")) << c.Content;
  }
}

// Codes from 0x80 up take two bytes in UTF-8: 0xFF becomes C3 BF and 0x80 becomes C2 80. Input
// that is already UTF-8 would therefore be encoded a second time; such text has to be converted to
// String first.
TEST(XMLPacketSerializer, NarrowTextTakesEachByteAsTheCharacterOfItsCode) {
  struct Case {
    std::string Text;
    std::string Content;
  };
  // Once widened, the bytes follow the rules of the wide text, down to CDATA for a line feed and
  // &#32; for a blank at the end.
  const Case cases[] = {
      {"\xE9", "\xC3\xA9"},  {"\xFF\x80", "\xC3\xBF\xC2\x80"},
      {"a ", "a&#32;"},      {"l\xE9\nb", "<![CDATA[l\xC3\xA9\r\nb]]>"},
      {"a<&", "a&lt;&amp;"}, {"\x01", "&#1;"},
  };
  for (const Case& c : cases) {
    const std::string packet = Written([&](Serializer& s) { s.Write(NamedMetaInfo("T"), c.Text); });
    EXPECT_EQ(packet, Packet("<T>" + c.Content + "</T>")) << c.Content;
  }
}

// The values cover both sides of the switch to an exponent, signed zero, the smallest denormal,
// both infinities and NaN. How NaN and its sign are spelled is up to the C library, so the
// expected text is computed, not fixed.
TEST(XMLPacketSerializer, DoublesAreWrittenAsPercentGOfTheCLocale) {
  const double values[] = {0.1,
                           1234567.0,
                           1e-5,
                           100000,
                           1e6,
                           0,
                           -0.0,
                           1e300,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           123456.5,
                           0.0001};
  for (const double value : values) {
    // Ample room: %g with its six digits needs 13 characters for a long case such as
    // -4.94066e-324.
    char expected[64];
    // snprintf follows the process locale, so this expectation holds while the program is still in
    // the C locale it starts in. A test that changed the locale and left it so would upset this
    // one.
    std::snprintf(expected, sizeof expected, "%g", value);
    EXPECT_EQ(Written([&](Serializer& s) { s.Write(NamedMetaInfo("D"), value); }),
              Packet(std::string("<D>") + expected + "</D>"))
        << expected;
  }
  // The Part's own examples, written out.
  EXPECT_EQ(Written([](Serializer& s) { s.Write(NamedMetaInfo(""), 1234567.0); }),
            Packet("1.23457e+06"));
  // The exponent has at least two digits, hence 1e-05. These written-out values would also catch
  // an error that snprintf and the serializer had in common.
  EXPECT_EQ(Written([](Serializer& s) { s.Write(NamedMetaInfo(""), 1e-5); }), Packet("1e-05"));
}

TEST(XMLPacketSerializer, NumbersDoNotFollowTheProcessLocale) {
  // Has to exist before anything is formatted, and stays until the end of the test.
  const Testing::DecimalCommaLocale locale;
  if (!locale.Active()) {
    GTEST_SKIP() << "no locale with a decimal comma can be had here";
  }
  char local[16];
  // A check of the test itself: the C library must really print 0,1 now. Otherwise the expectation
  // below would pass without having shown anything.
  std::snprintf(local, sizeof local, "%g", 0.1);
  ASSERT_STREQ(local, "0,1");
  // A fraction and a negative integer long enough for grouping: the locale must affect neither the
  // decimal point nor the digits between thousands.
  EXPECT_EQ(Written([](Serializer& s) {
              s.Write(NamedMetaInfo("D"), 0.1).Write(NamedMetaInfo("N"), int64_t{-1234567});
            }),
            Packet("<D>0.1</D><N>-1234567</N>"));
}

// Compares by decoding the packet's text, so it does not depend on an encoder to build the
// expected value.
TEST(XMLPacketSerializer, ErrorsTravelAsTheBase64OfTheirSerializedForm) {
  // The error records its source location, so its serialized bytes can change when this code
  // moves. They are therefore computed below and not written out as a literal.
  const Common::Error error(0x9C0002, u"lost", TALVERN_LOCATION);
  uint32_t size = 0;
  // Sets size as well; the array carries no length of its own, so the comparison at the end relies
  // on that value.
  const std::unique_ptr<uint8_t[]> serialized = Common::SerializeError(error, size);
  ASSERT_GT(size, 13u);

  const std::string packet = Written([&](Serializer& s) { s.Write(NamedMetaInfo("E"), error); });
  const std::string head = "\xEF\xBB\xBF<XML_SERIALIZER><E>";
  const std::string tail = "</E></XML_SERIALIZER>";
  // Must come before the substr calls: the sizes are unsigned, and for a short packet the
  // subtractions below would wrap round to huge numbers.
  ASSERT_GT(packet.size(), head.size() + tail.size());
  ASSERT_EQ(packet.substr(0, head.size()), head);
  ASSERT_EQ(packet.substr(packet.size() - tail.size()), tail);
  // Cuts out what stands between the two fixed parts, leaving just the base64 text.
  const std::string base64 = packet.substr(head.size(), packet.size() - head.size() - tail.size());
  std::vector<uint8_t> decoded;
  // The decoder takes wide text, so the characters are widened one by one; base64 is plain ASCII,
  // so nothing changes in value.
  ASSERT_TRUE(Common::Base64Decode(String(base64.begin(), base64.end()), decoded)) << base64;
  EXPECT_EQ(decoded, std::vector<uint8_t>(serialized.get(), serialized.get() + size));
}

TEST(XMLPacketSerializer, ByteArraysBeyondTheirThirtyTwoBitCountAreRefusedUnwritten) {
  // Only the size is that large: the array must never be read.
  const auto small = std::make_shared_for_overwrite<uint8_t[]>(3);
  // Cut to 32 bits these sizes would be 0, 1 and 4294967295. The first two would then look like
  // harmless lengths and be encoded without complaint, so the check has to be made on the full 64
  // bits.
  const uint64_t sizes[] = {1ull << 32, (1ull << 32) + 1, std::numeric_limits<uint64_t>::max()};
  for (const uint64_t size : sizes) {
    const auto serializer = CreateXMLPacketSerializer(3, 0);
    // An element is opened first, so the test can also see that the exception leaves the stack of
    // open elements alone.
    serializer->StartWriteMetaInfo(NamedMetaInfo("Outer"));
    EXPECT_THROW(serializer->Write(NamedMetaInfo("Blob"), SharedByteBuffer{small, size}),
                 std::length_error)
        << size;
    // Nothing of the field was written and the open element is still Outer.
    EXPECT_EQ(serializer->CurrentMetaInfo().Name, "Outer");
    // Closing Outer after the exception shows that the serializer remains usable; a stray <Blob>
    // would appear between its tags.
    serializer->FinishWriteMetaInfo(NamedMetaInfo("Outer"));
    EXPECT_EQ(Detach(*serializer), Packet("<Outer></Outer>")) << size;
  }
}

// A container is two elements deep: the field's name outside and the kind of container inside,
// with an item for each entry. Start and finish have to be balanced by the caller, innermost
// first.
TEST(XMLPacketSerializer, ContainersAndOptionalValuesNestTheirElements) {
  const auto open = [](Serializer& s, const char* name) {
    s.StartWriteMetaInfo(NamedMetaInfo(name));
  };
  const auto close = [](Serializer& s, const char* name) {
    s.FinishWriteMetaInfo(NamedMetaInfo(name));
  };
  const std::string packet = Written([&](Serializer& s) {
    open(s, "Params");
    open(s, "map");
    // The second value is empty on purpose: its element must still be written, as
    // <second></second>, so that the entry keeps both halves.
    for (const auto& [key, value] : {std::pair{"k1", u"v1"}, std::pair{"k2", u""}}) {
      open(s, "item");
      // The key goes through the narrow overload and the value through the wide one; both end up
      // as UTF-8.
      s.Write(NamedMetaInfo("first"), std::string(key))
          .Write(NamedMetaInfo("second"), String(value));
      close(s, "item");
    }
    close(s, "map");
    close(s, "Params");

    open(s, "Ids");
    open(s, "set");
    // Simple entries need no start and finish, as the typed write makes the item element itself.
    s.Write(NamedMetaInfo("item"), uint32_t{1}).Write(NamedMetaInfo("item"), uint32_t{2});
    close(s, "set");
    close(s, "Ids");

    open(s, "List");
    // An empty container keeps both of its layers, which sets it apart from a field that was not
    // written.
    open(s, "vector");
    close(s, "vector");
    close(s, "List");

    // One round with a value and one without, so both forms stand next to each other in the
    // packet.
    for (const bool present : {true, false}) {
      open(s, "Maybe");
      open(s, "optional_type");
      // The flag says null, not present, so it is the negation of the loop variable: 0 is followed
      // by a value, 1 by nothing.
      s.Write(NamedMetaInfo("is_null"), !present);
      if (present) {
        s.Write(NamedMetaInfo("value"), int32_t{-3});
      }
      close(s, "optional_type");
      close(s, "Maybe");
    }
  });
  EXPECT_EQ(packet,
            Packet("<Params><map>"
                   "<item><first>k1</first><second>v1</second></item>"
                   "<item><first>k2</first><second></second></item>"
                   "</map></Params>"
                   "<Ids><set><item>1</item><item>2</item></set></Ids>"
                   "<List><vector></vector></List>"
                   "<Maybe><optional_type><is_null>0</is_null><value>-3</value></optional_type>"
                   "</Maybe>"
                   "<Maybe><optional_type><is_null>1</is_null></optional_type></Maybe>"));
}

// A null pointer means no list and an empty list still counts as one, so <traits></traits> and no
// block at all are different results. When both lists are given they share one block, Traits
// first.
TEST(XMLPacketSerializer, TraitsBlockStandsBeforeTheEndTag) {
  const auto progress = Traits({{"Is", "StringValue", "Core::Progress"}});
  const auto extra = Traits({{"Of", "T", "a<b"}, {"Two", "U", "x y"}});
  // The member Traits hides the helper of that name only inside this struct; the rows below can
  // still call the helper.
  struct Case {
    const char* Title;
    std::shared_ptr<const MetaInfoTraitList> Traits;
    std::shared_ptr<const MetaInfoTraitList> ExtraTraits;
    std::string Element;
  };
  const Case cases[] = {
      {"one trait", progress, nullptr,
       "<F>5<traits><trait  name=\"Is\" type=\"StringValue\">Core::Progress</trait></traits></F>"},
      {"empty list", Traits({}), nullptr, "<F>5<traits></traits></F>"},
      {"empty extra list", nullptr, Traits({}), "<F>5<traits></traits></F>"},
      {"both lists, in order", progress, extra,
       "<F>5<traits><trait  name=\"Is\" type=\"StringValue\">Core::Progress</trait>"
       "<trait  name=\"Of\" type=\"T\">a&lt;b</trait>"
       "<trait  name=\"Two\" type=\"U\">x y</trait></traits></F>"},
      {"no lists", nullptr, nullptr, "<F>5</F>"},
  };
  for (const Case& c : cases) {
    MetaInfo meta = NamedMetaInfo("F");
    meta.Traits = c.Traits;
    meta.ExtraTraits = c.ExtraTraits;
    EXPECT_EQ(Written([&](Serializer& s) { s.Write(meta, uint32_t{5}); }), Packet(c.Element))
        << c.Title;
  }

  // After the children of an element opened by hand, and with a selector.
  MetaInfo outer = NamedMetaInfo("O");
  // The outer element has no selector of its own, so the serializer's 4 does not exclude it.
  outer.Traits = progress;
  EXPECT_EQ(Written(
                [&](Serializer& s) {
                  s.StartWriteMetaInfo(outer);
                  s.Write(NamedMetaInfo("C"), true);
                  // The traits come out here, after the child C, so finish needs the description
                  // that carries them.
                  s.FinishWriteMetaInfo(outer);
                },
                4),
            Packet("<O><C>1</C><traits><trait  name=\"Is\" type=\"StringValue\">Core::Progress"
                   "</trait></traits></O>"));
}

// A selector of 0 on either side lets a field through; otherwise the two must be equal.
// SelectorVersion replaces Version only for a match that is not 0.
TEST(XMLPacketSerializer, SelectorChoosesTheFieldsAndTheirVersion) {
  const MetaInfo matching = Selected("A", 2, 1, 7);
  const MetaInfo everywhere = Selected("B", 0, 4, 9);
  const MetaInfo other = Selected("C", 3, 5, 6);
  const auto writeAll = [&](Serializer& s) {
    s.Write(matching, uint32_t{1}).Write(everywhere, uint32_t{2}).Write(other, uint32_t{3});
  };
  // A matches with 2 and shows its selector version 7, B has no selector and keeps 4, and C with 3
  // is left out.
  EXPECT_EQ(Written(writeAll, 2), Packet("<A version=\"7\">1</A><B version=\"4\">2</B>"));
  // A serializer without a selector writes all three fields with their plain Version; the selector
  // versions 7, 9 and 6 do not appear.
  EXPECT_EQ(Written(writeAll, 0),
            Packet("<A version=\"1\">1</A><B version=\"4\">2</B><C version=\"5\">3</C>"));

  // The attribute stands exactly when Version is not 0.
  EXPECT_EQ(Written([](Serializer& s) { s.Write(Selected("N", 2, 0, 9), true); }, 2),
            Packet("<N>1</N>"));
  // Version 5 calls for the attribute, and the match then fills it with the selector version, even
  // though that is 0.
  EXPECT_EQ(Written([](Serializer& s) { s.Write(Selected("Z", 2, 5, 0), true); }, 2),
            Packet("<Z version=\"0\">1</Z>"));

  // An excluded field is not even measured.
  const auto small = std::make_shared_for_overwrite<uint8_t[]>(1);
  EXPECT_EQ(Written(
                [&](Serializer& s) {
                  // A size of 2^32 would raise length_error if it were looked at, so the selector
                  // has to be tested before the size.
                  s.Write(Selected("Big", 3, 0, 0), SharedByteBuffer{small, 1ull << 32});
                },
                2),
            Packet(""));
}

// The skip is a note left by an excluded start and taken by the next finish. It is needed because
// the end tag must vanish together with its start tag.
TEST(XMLPacketSerializer, ASkippedStartMakesTheNextFinishWriteNothing) {
  const MetaInfo excluded = Selected("X", 6, 1, 1);
  const auto serializer = CreateXMLPacketSerializer(3, 5);
  // An excluded typed write does start and finish in one call, so it must leave no skip behind for
  // later calls.
  serializer->Write(excluded, uint32_t{1});
  serializer->StartWriteMetaInfo(excluded);
  // A skipped start also puts nothing on the stack; otherwise the name would be X here.
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "");
  serializer->FinishWriteMetaInfo(excluded);
  // The flag was taken: the next element closes normally.
  serializer->StartWriteMetaInfo(NamedMetaInfo("Y"));
  // If the skip were still set, </Y> would be missing from the packet.
  serializer->FinishWriteMetaInfo(NamedMetaInfo("Y"));
  // Selector 5 equals the serializer's, so the field is written; its Version is 0, so the tag has
  // no attribute.
  serializer->Write(Selected("W", 5, 0, 0), uint32_t{2});
  EXPECT_EQ(Detach(*serializer), Packet("<Y></Y><W>2</W>"));
}

// An empty name is a way to put content straight into the element that is open, here the text t
// into A. Start and finish must ignore it alike, or the stack would lose its balance.
TEST(XMLPacketSerializer, EmptyNamesOpenAndCloseNothing) {
  const auto serializer = CreateXMLPacketSerializer(3, 0);
  serializer->StartWriteMetaInfo(NamedMetaInfo("A"));
  serializer->StartWriteMetaInfo(NamedMetaInfo(""));
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "A");
  serializer->Write(NamedMetaInfo(""), String(u"t"));
  serializer->FinishWriteMetaInfo(NamedMetaInfo(""));
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "A");
  serializer->FinishWriteMetaInfo(NamedMetaInfo("A"));
  EXPECT_EQ(Detach(*serializer), Packet("<A>t</A>"));
}

// The name given to start is not compared with the one given to finish, and detaching does not
// close what is still open: C stays without an end tag in front of the frame's.
TEST(XMLPacketSerializer, FinishWritesTheNameItIsGiven) {
  EXPECT_EQ(Written([](Serializer& s) {
              s.StartWriteMetaInfo(NamedMetaInfo("A"));
              s.FinishWriteMetaInfo(NamedMetaInfo("B"));
              s.StartWriteMetaInfo(NamedMetaInfo("C"));
            }),
            Packet("<A></B><C>"));
}

TEST(XMLPacketSerializer, CurrentMetaInfoNamesTheInnermostOpenElement) {
  const auto serializer = CreateXMLPacketSerializer(3, 0);
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "");
  // Version, selector version and traits are filled in so that the zeros and nulls expected at the
  // end show that just the name is kept.
  MetaInfo a = Selected("A", 0, 3, 4);
  a.Traits = Traits({});
  serializer->StartWriteMetaInfo(a);
  serializer->StartWriteMetaInfo(NamedMetaInfo("B"));
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "B");
  serializer->FinishWriteMetaInfo(NamedMetaInfo("B"));
  // Taken after B was closed, so it also shows that finishing an element makes the one around it
  // current again.
  const MetaInfo current = serializer->CurrentMetaInfo();
  EXPECT_EQ(current.Name, "A");
  EXPECT_EQ(current.Version, 0u);
  EXPECT_EQ(current.Traits, nullptr);
  EXPECT_EQ(current.SelectorVersion, 0u);
}

TEST(XMLPacketSerializer, KeepsTheSideFieldForTheCaller) {
  const auto serializer = CreateXMLPacketSerializer(3, 0);
  EXPECT_EQ(serializer->GetSideField(), 0u);
  // All 64 bits matter: the high half differs from the low half, so a value cut to 32 bits would
  // not compare equal.
  serializer->SetSideField(0xFEDCBA9876543210);
  EXPECT_EQ(serializer->GetSideField(), 0xFEDCBA9876543210);
  // The packet is the bare frame, so setting the side field has written nothing.
  EXPECT_EQ(Detach(*serializer), Packet(""));
}

TEST(XMLPacketSerializer, AppendRawSplicesBytesUnchanged) {
  const auto serializer = CreateXMLPacketSerializer(3, 0);
  // A cast to a reference throws std::bad_cast if the type is wrong, so there is no pointer to
  // check.
  auto& raw = dynamic_cast<XMLPacketSerializer&>(*serializer);
  // 0xFF can't occur in UTF-8. It must still go through as one byte, where a narrow text write
  // would give C3 BF.
  const uint8_t bytes[] = {'<', '&', 0xFF};
  serializer->StartWriteMetaInfo(NamedMetaInfo("A"));
  // A null pointer with a size and a real pointer with size 0 both append nothing, so callers may
  // pass either for an empty piece.
  raw.AppendRaw(nullptr, 5);
  raw.AppendRaw(bytes, 0);
  raw.AppendRaw(bytes, 3);
  serializer->FinishWriteMetaInfo(NamedMetaInfo("A"));
  EXPECT_EQ(Detach(*serializer), Packet("<A><&\xFF</A>"));
}

// The lookup goes by name and gives null for an interface that is not offered, so callers have to
// test the result.
TEST(XMLPacketSerializer, AnswersNoInterfaceByName) {
  const auto serializer = CreateXMLPacketSerializer(3, 0);
  EXPECT_EQ(serializer->DynamicCast("PN13Serialization24ContainerAwareSerializerE"), nullptr);
  // A null name is answered like an unknown one, so it has to be handled before any characters are
  // compared.
  EXPECT_EQ(serializer->DynamicCast(nullptr), nullptr);
}

}  // namespace
