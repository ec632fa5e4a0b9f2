// What a peer sees of the packets we write: every byte, from the packet's
// frame down to the escaping of single characters.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/error.h"
#include "common/guid.h"
#include "common/serialized_error.h"
#include "serialize/meta_info.h"
#include "serialize/serializer.h"
#include "serialize/xml_packet_serializer.h"
#include "testing/decimal_comma_locale.h"
#include "testing/packet_text.h"

namespace {

using Serialization::CreateXMLPacketSerializer;
using Serialization::MetaInfo;
using Serialization::MetaInfoTrait;
using Serialization::MetaInfoTraitList;
using Serialization::NamedMetaInfo;
using Serialization::Serializer;
using SerializeTesting::Detach;
using SerializeTesting::Packet;

// Builds the field description that the tests here pass around. With version 0 the start tag gets
// no version attribute; other members keep what NamedMetaInfo gives them, and tests that need
// traits or a selector set those on the returned copy.
MetaInfo M(std::string name, uint64_t version = 0) {
  MetaInfo meta = NamedMetaInfo(std::move(name));
  meta.Version = version;
  return meta;
}

// Wraps a list for the Traits and ExtraTraits pointers. An empty list gives a pointer that is not
// null, and the writer treats the two differently: null leaves the traits block out, an empty list
// still writes <traits></traits>.
std::shared_ptr<const MetaInfoTraitList> Traits(MetaInfoTraitList traits) {
  return std::make_shared<const MetaInfoTraitList>(std::move(traits));
}

// The packet that write produces on a new serializer of the given selector.
std::string Written(const std::function<void(Serializer&)>& write, uint32_t selector = 0) {
  // A new serializer for each call keeps the open elements, a pending skip and the selector of one
  // expectation from reaching the next.
  std::unique_ptr<Serializer> serializer = CreateXMLPacketSerializer(3, selector);
  write(*serializer);
  return Detach(*serializer);
}

// The tail holds a zero byte and bytes below 0x10, so a formatter that drops leading zeros would
// be caught. In text the first two tail bytes form the fourth group, B31D, and the other six form
// the last, 00DD010662DA.
Common::Guid SampleGuid() {
  Common::Guid guid;
  guid.Data1 = 0x6B29FC40;
  guid.Data2 = 0xCA47;
  guid.Data3 = 0x4067;
  const uint8_t tail[8] = {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
  for (int i = 0; i < 8; ++i) guid.Data4[i] = tail[i];
  return guid;
}

// The frame is there even when no field was written: 3 mark bytes, 16 for the start tag and 17 for
// the end tag make 36. Both ways of detaching must give the same bytes.
TEST(PacketBytes, NewSerializerFinishesAsTheEmptyPacket) {
  // A hex escape runs on for as long as hex digits follow. Here the '<' ends \xBF, so the literal
  // needs no split.
  const std::string empty = "\xEF\xBB\xBF<XML_SERIALIZER></XML_SERIALIZER>";
  ASSERT_EQ(empty.size(), 36u);

  std::unique_ptr<Serializer> viaBuffer = CreateXMLPacketSerializer(2, 0);
  const SharedByteBuffer buffer = viaBuffer->DetachBuffer();
  ASSERT_EQ(buffer.Size, 36u);
  // An assertion that stops the test, because the next line builds a string from this pointer.
  ASSERT_NE(buffer.Data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data.get()), buffer.Size), empty);

  // Other creation arguments than above, and a selector that is not 0: neither may leave a trace
  // in the frame.
  std::unique_ptr<Serializer> viaVector = CreateXMLPacketSerializer(3, 7);
  // 100 bytes are more than the 36 of the packet, so a detach that overwrote the front without
  // shrinking the array would leave a tail of 0x55 and fail.
  ByteVector bytes(100, 0x55);  // what the array held before is dropped
  viaVector->DetachTo(bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), empty);
}

TEST(PacketBytes, TopLevelFieldsFollowEachOtherWithoutWhiteSpace) {
  // A single blank between two other characters stays a plain blank, so this text shows no
  // reference. The blank rules are worked through in the text tests below.
  EXPECT_EQ(Written([](Serializer& s) {
              s.Write(M("Total"), uint32_t{5});
              s.Write(M("Message"), String(u"a b"));
            }),
            Packet("<Total>5</Total><Message>a b</Message>"));
  EXPECT_EQ(Written([](Serializer& s) { s.Write(M("Flag"), true); }), Packet("<Flag>1</Flag>"));
  EXPECT_EQ(Written([](Serializer& s) { s.Write(M("Flag", 3), true); }),
            Packet("<Flag version=\"3\">1</Flag>"));
  // The largest 64-bit value shows that the version is printed unsigned and in full width; a
  // signed conversion would give -1.
  EXPECT_EQ(Written([](Serializer& s) { s.Write(M("Flag", 18446744073709551615ull), false); }),
            Packet("<Flag version=\"18446744073709551615\">0</Flag>"));
}

// One row per typed Write, in the order of the interface.
struct TypedCase {
  // What is printed when a row fails. Write takes the description as an argument so that the same
  // row can run with a name and without one, and Content is therefore the text without tags.
  const char* What;
  std::function<void(Serializer&, const MetaInfo&)> Write;
  std::string Content;
};

// Doubles follow the rules of %g with six significant digits. 1234567 has exponent 6 and becomes
// 1.23457e+06, while 100000 has exponent 5 and stays plain; on the small side 0.0001 stays plain
// and 1e-5 turns into 1e-05. Zero keeps its sign. The empty error gives AQ==, the base64 of the
// single byte 0x01.
TEST(PacketBytes, EveryValueTypeWritesItsText) {
  // The expected text of this error is computed with the library's own functions, so the row
  // checks that the serializer writes the base64 of the serialized form and does not fix the
  // layout of that form.
  const Common::Error sampleError(0x1234, "x", Common::ErrorLocation{0x55, nullptr, nullptr, 0});
  uint32_t serializedSize = 0;
  // The call fills serializedSize, so it must come before the text length is worked out from it.
  const std::unique_ptr<uint8_t[]> serialized = Common::SerializeError(sampleError, serializedSize);
  // The string gets its full length first, because the encoder writes through data() and can't
  // make the string grow.
  std::string errorText(Common::Base64EncodedLength(serializedSize), '\0');
  Common::Base64Encode(errorText.data(), serialized.get(), serialized.get() + serializedSize,
                       Common::Base64Alphabet);

  // Five bytes are allocated but Size says 3. The row expects YWJj, the base64 of abc; reading the
  // whole array would give YWJjZGU=.
  SharedByteBuffer shared{std::shared_ptr<uint8_t[]>(new uint8_t[5]{'a', 'b', 'c', 'd', 'e'}), 3};
  // The rows for the error and the shared buffer capture by reference, so those locals must
  // outlive the loop that runs the table.
  const std::vector<TypedCase> cases = {
      {"bool true", [](Serializer& s, const MetaInfo& m) { s.Write(m, true); }, "1"},
      {"bool false", [](Serializer& s, const MetaInfo& m) { s.Write(m, false); }, "0"},
      {"u8 200", [](Serializer& s, const MetaInfo& m) { s.Write(m, uint8_t{200}); }, "200"},
      {"u8 255", [](Serializer& s, const MetaInfo& m) { s.Write(m, uint8_t{255}); }, "255"},
      {"u8 0", [](Serializer& s, const MetaInfo& m) { s.Write(m, uint8_t{0}); }, "0"},
      {"guid", [](Serializer& s, const MetaInfo& m) { s.Write(m, SampleGuid()); },
       "6B29FC40-CA47-4067-B31D-00DD010662DA"},
      {"empty guid", [](Serializer& s, const MetaInfo& m) { s.Write(m, Common::Guid{}); },
       "00000000-0000-0000-0000-000000000000"},
      {"error", [&](Serializer& s, const MetaInfo& m) { s.Write(m, sampleError); }, errorText},
      {"empty error", [](Serializer& s, const MetaInfo& m) { s.Write(m, Common::Error()); },
       "AQ=="},
      {"String", [](Serializer& s, const MetaInfo& m) { s.Write(m, String(u"x\u00e9")); },
       "x\xC3\xA9"},
      {"empty String", [](Serializer& s, const MetaInfo& m) { s.Write(m, String()); }, ""},
      {"u32 max", [](Serializer& s, const MetaInfo& m) { s.Write(m, uint32_t{4294967295u}); },
       "4294967295"},
      {"double 0.1", [](Serializer& s, const MetaInfo& m) { s.Write(m, 0.1); }, "0.1"},
      {"double 1234567", [](Serializer& s, const MetaInfo& m) { s.Write(m, 1234567.0); },
       "1.23457e+06"},
      {"double 1e-5", [](Serializer& s, const MetaInfo& m) { s.Write(m, 1e-5); }, "1e-05"},
      {"double 100000", [](Serializer& s, const MetaInfo& m) { s.Write(m, 100000.0); }, "100000"},
      {"double 1e6", [](Serializer& s, const MetaInfo& m) { s.Write(m, 1e6); }, "1e+06"},
      {"double 0.0001", [](Serializer& s, const MetaInfo& m) { s.Write(m, 0.0001); }, "0.0001"},
      {"double -2.5", [](Serializer& s, const MetaInfo& m) { s.Write(m, -2.5); }, "-2.5"},
      {"double 0", [](Serializer& s, const MetaInfo& m) { s.Write(m, 0.0); }, "0"},
      {"double -0", [](Serializer& s, const MetaInfo& m) { s.Write(m, -0.0); }, "-0"},
      {"double inf",
       [](Serializer& s, const MetaInfo& m) {
         s.Write(m, std::numeric_limits<double>::infinity());
       },
       "inf"},
      {"u64 max",
       [](Serializer& s, const MetaInfo& m) { s.Write(m, uint64_t{18446744073709551615ull}); },
       "18446744073709551615"},
      {"i32 min",
       [](Serializer& s, const MetaInfo& m) { s.Write(m, std::numeric_limits<int32_t>::min()); },
       "-2147483648"},
      {"i32 max",
       [](Serializer& s, const MetaInfo& m) { s.Write(m, std::numeric_limits<int32_t>::max()); },
       "2147483647"},
      {"i64 min",
       [](Serializer& s, const MetaInfo& m) { s.Write(m, std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808"},
      {"i64 max",
       [](Serializer& s, const MetaInfo& m) { s.Write(m, std::numeric_limits<int64_t>::max()); },
       "9223372036854775807"},
      {"narrow", [](Serializer& s, const MetaInfo& m) { s.Write(m, std::string("n\xE9")); },
       "n\xC3\xA9"},
      {"empty narrow", [](Serializer& s, const MetaInfo& m) { s.Write(m, std::string()); }, ""},
      {"i16 -2", [](Serializer& s, const MetaInfo& m) { s.Write(m, int16_t{-2}); }, "-2"},
      {"i16 min", [](Serializer& s, const MetaInfo& m) { s.Write(m, int16_t{-32768}); }, "-32768"},
      {"u16 max", [](Serializer& s, const MetaInfo& m) { s.Write(m, uint16_t{65535}); }, "65535"},
      {"bytes abc",
       [](Serializer& s, const MetaInfo& m) {
         // Three bytes fill one base64 group of four characters, so there is no padding.
         s.Write(m, ByteVector{'a', 'b', 'c'});
       },
       "YWJj"},
      {"bytes A", [](Serializer& s, const MetaInfo& m) { s.Write(m, ByteVector{0x41}); }, "QQ=="},
      {"bytes AB",
       [](Serializer& s, const MetaInfo& m) {
         // Two bytes are 16 bits: 010000 010100 0010, filled up with two zero bits, gives 16, 20,
         // 8, which is QUI, and one '=' completes the group.
         s.Write(m, ByteVector{0x41, 0x42});
       },
       "QUI="},
      {"bytes with + and /",
       [](Serializer& s, const MetaInfo& m) {
         // The bits 11111011 11111111 10111111 split into 62, 63, 62, 63. Those are the two
         // characters in which the standard alphabet differs from the URL one, so a wrong alphabet
         // shows here.
         s.Write(m, ByteVector{0xFB, 0xFF, 0xBF});
       },
       "+/+/"},
      {"no bytes", [](Serializer& s, const MetaInfo& m) { s.Write(m, ByteVector{}); }, ""},
      {"shared, its size only", [&](Serializer& s, const MetaInfo& m) { s.Write(m, shared); },
       "YWJj"},
      {"shared empty", [](Serializer& s, const MetaInfo& m) { s.Write(m, SharedByteBuffer{}); },
       ""},
  };
  for (const TypedCase& c : cases) {
    // First with a name, so that the content stands between tags.
    EXPECT_EQ(Written([&](Serializer& s) { c.Write(s, M("V")); }),
              Packet("<V>" + c.Content + "</V>"))
        << c.What;
    // With an empty name the content alone, without tags.
    EXPECT_EQ(Written([&](Serializer& s) { c.Write(s, M("")); }), Packet(c.Content)) << c.What;
  }
}

// 256 bytes make 85 full groups and one byte left over, so the text has 344 characters and ends in
// /w== for the byte 0xFF. The literal is split only in the source: the packet holds the base64 in
// one run, with no line breaks.
TEST(PacketBytes, AllByteValuesGiveStandardBase64) {
  ByteVector all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(Written([&](Serializer& s) { s.Write(M("B"), all); }),
            Packet("<B>"
                   "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4"
                   "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx"
                   "cnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmq"
                   "q6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj"
                   "5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w=="
                   "</B>"));
}

// A number formatted through the process locale could come out as 0,5 here, or with separators
// between the thousands of -1234567, and a peer would read it wrongly or not at all.
TEST(PacketBytes, NumbersIgnoreTheProcessLocale) {
  // Created before the writes and alive until the test ends, so the numbers are formatted while it
  // is in place.
  Testing::DecimalCommaLocale locale;
  // Without such a locale the expectation below would hold for locale-dependent code as well and
  // prove nothing, so the test is skipped, not passed.
  if (!locale.Active()) GTEST_SKIP() << "no decimal-comma locale here";
  EXPECT_EQ(Written([](Serializer& s) {
              s.Write(M("D"), 0.5);
              s.Write(M("E"), 1234567.0);
              s.Write(M("N"), int64_t{-1234567});
            }),
            Packet("<D>0.5</D><E>1.23457e+06</E><N>-1234567</N>"));
}

// 0x100000000 is one more than the largest 32-bit count. The refusal must come before the start
// tag is written, or the packet would keep half a field.
TEST(PacketBytes, SharedBufferTooLongForTheCountIsRefusedWhole) {
  // The size alone is checked: the one byte behind it is never read.
  const SharedByteBuffer tooLong{std::shared_ptr<uint8_t[]>(new uint8_t[1]{0}), 0x100000000ull};
  std::unique_ptr<Serializer> serializer = CreateXMLPacketSerializer(3, 0);
  // The fields before and after the refused one show that earlier content survives the exception
  // and that the serializer can go on being used.
  serializer->Write(M("Before"), uint8_t{1});
  EXPECT_THROW(serializer->Write(M("Blob"), tooLong), std::length_error);
  serializer->Write(M("After"), uint8_t{2});
  EXPECT_EQ(Detach(*serializer), Packet("<Before>1</Before><After>2</After>"));
}

// Text goes in as UTF-16 units; Written is the UTF-8 content expected between the tags.
struct TextCase {
  const char* What;
  String Text;
  std::string Written;
};

// Text takes one of two forms. If it has a line feed and nothing a CDATA section can't carry, it
// becomes CDATA with each LF as CR LF. A CR, a ]]>, a control other than tab and LF, a lone
// surrogate, FFFE or FFFF rules that out, and then characters are escaped singly. An XML reader
// turns a literal CR LF into LF, which gives the first form back unchanged; a real CR must
// therefore be a reference.
TEST(PacketText, UnicodeTextsTakeTheirForm) {
  // In the escaped form a blank becomes &#32; at either end of the text or right after a blank
  // written plainly. In "a    b" the first blank is plain, the second a reference, the third plain
  // again because it follows a reference, and the fourth a reference. Of the markup characters
  // only < and & are replaced. The String constructors with a length are there for the NUL, where
  // a plain literal would end early, and for units that are no valid character.
  const TextCase cases[] = {
      {"plain", u"a b", "a b"},
      {"trailing space", u"a ", "a&#32;"},
      {"leading space", u" a", "&#32;a"},
      {"run of three", u"a   b", "a &#32; b"},
      {"run of four", u"a    b", "a &#32; &#32;b"},
      {"lone space", u" ", "&#32;"},
      {"two spaces", u"  ", "&#32;&#32;"},
      {"space after reference", u"\t a", "&#9; a"},
      {"tab", u"a\tb", "a&#9;b"},
      {"two lines", u"line one\nline two", "<![CDATA[line one\r\nline two]]>"},
      {"only LF", u"\n", "<![CDATA[\r\n]]>"},
      {"CDATA keeps tab, spaces, markup", u"<a  &\tb>\n", "<![CDATA[<a  &\tb>\r\n]]>"},
      {"two lines with ]]>", u"a\nb]]>", "a&#10;b]]>"},
      {"two lines with CR", u"a\r\nb", "a&#13;&#10;b"},
      {"two lines with a control", u"\x01\n", "&#1;&#10;"},
      {"controls", u"\x01\x1f\x7f", "&#1;&#31;\x7f"},
      {"NUL unit", String(u"a\0b", 3), "a&#0;b"},
      {"markup", u"a<b&c>d\"e'f", "a&lt;b&amp;c>d\"e'f"},
      {"]]> on one line", u"]]>", "]]>"},
      {"two and three bytes", u"\u00e9\u20ac\u0800\u07ff",
       "\xC3\xA9\xE2\x82\xAC\xE0\xA0\x80\xDF\xBF"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"last pair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"lone high", String(1, char16_t{0xD800}), "&#55296;"},
      {"lone low", String(1, char16_t{0xDC00}), "&#56320;"},
      {"low before high", String{char16_t{0xDC00}, char16_t{0xD800}}, "&#56320;&#55296;"},
      {"high before text", String{char16_t{0xDBFF}, u'a'}, "&#56319;a"},
      {"FFFE and FFFF", String{char16_t{0xFFFE}, char16_t{0xFFFF}}, "&#65534;&#65535;"},
      {"FFFD", String{char16_t{0xFFFD}}, "\xEF\xBF\xBD"},
      {"two lines with a lone surrogate", String{u'a', u'\n', char16_t{0xD800}}, "a&#10;&#55296;"},
      {"two lines with FFFF", String{u'a', u'\n', char16_t{0xFFFF}}, "a&#10;&#65535;"},
      {"two lines with a pair", String(u"a\n\U0001F600"), "<![CDATA[a\r\n\xF0\x9F\x98\x80]]>"},
  };
  // The field name is the same for all rows, so a failing row is told apart by its What.
  for (const TextCase& c : cases) {
    EXPECT_EQ(Written([&](Serializer& s) { s.Write(M("T"), c.Text); }),
              Packet("<T>" + c.Written + "</T>"))
        << c.What;
  }
}

// The same shape as TextCase, but the input is single bytes and goes through the std::string
// overload.
struct NarrowCase {
  const char* What;
  std::string Text;
  std::string Written;
};

// A byte stands for the character with its code and is not read as UTF-8: 0xE9 comes out as C3 A9.
// The rules for blanks, markup and CDATA are those of the wide text. FE and FF are the characters
// U+00FE and U+00FF, so unlike the units FFFE and FFFF they do not rule out CDATA.
TEST(PacketText, NarrowTextsTakeTheirFormByteForByte) {
  const NarrowCase cases[] = {
      {"plain", "a b", "a b"},
      {"spaces", " a  b ", "&#32;a &#32;b&#32;"},
      {"two lines", "x\ny", "<![CDATA[x\r\ny]]>"},
      {"two lines with CR", "x\r\ny", "x&#13;&#10;y"},
      {"two lines with ]]>", "]]>\n", "]]>&#10;"},
      {"markup", "<&>'\"", "&lt;&amp;>'\""},
      {"E9", "\xE9", "\xC3\xA9"},
      {"80 and FF", "\x80\xFF", "\xC2\x80\xC3\xBF"},
      {"FE FF are characters here", "\xFE\xFF\n", "<![CDATA[\xC3\xBE\xC3\xBF\r\n]]>"},
      {"controls", "\x02\t", "&#2;&#9;"},
      {"zero byte", std::string("a\0b", 3), "a&#0;b"},
  };
  // "a\0b" is built with its length 3, which lets the zero byte reach the serializer.
  for (const NarrowCase& c : cases) {
    EXPECT_EQ(Written([&](Serializer& s) { s.Write(M("T"), c.Text); }),
              Packet("<T>" + c.Written + "</T>"))
        << c.What;
  }
}

// The bytes are fixed down to the two blanks after "trait"; tidying them to one would change what
// peers receive.
TEST(PacketTraits, BlockStandsBeforeTheEndTagWithTwoBlanksAfterTrait) {
  MetaInfo field = M("F");
  field.Traits = Traits({{"Is", "StringValue", "Core::Progress"}});
  EXPECT_EQ(Written([&](Serializer& s) { s.Write(field, uint32_t{5}); }),
            Packet("<F>5<traits><trait  name=\"Is\" type=\"StringValue\">Core::Progress</trait>"
                   "</traits></F>"));

  // The pointer decides, not the length of the list: an empty list still gives the block.
  MetaInfo empty = M("F");
  empty.Traits = Traits({});
  EXPECT_EQ(Written([&](Serializer& s) { s.Write(empty, uint32_t{5}); }),
            Packet("<F>5<traits></traits></F>"));
  // The extra list alone is enough for the block, and the block also appears when the field has no
  // content.
  MetaInfo emptyExtra = M("F");
  emptyExtra.ExtraTraits = Traits({});
  EXPECT_EQ(Written([&](Serializer& s) { s.Write(emptyExtra, String()); }),
            Packet("<F><traits></traits></F>"));
}

// Both lists share one traits block, Traits before ExtraTraits. Trait names and types go out as
// they are, while a value follows the rules for narrow text: the one with a line feed becomes
// CDATA and its 0xE9 becomes C3 A9.
TEST(PacketTraits, ListsFollowInOrderAndOnlyValuesAreEscaped) {
  MetaInfo field = M("G", 2);
  field.Traits = Traits({{"a", "t1", "v1"}, {"b", "t2", "x<y & z"}});
  field.ExtraTraits = Traits({{"c\"<", "t3&", "\xE9\nline"}});
  EXPECT_EQ(Written([&](Serializer& s) { s.Write(field, String(u"v")); }),
            Packet("<G version=\"2\">v<traits>"
                   "<trait  name=\"a\" type=\"t1\">v1</trait>"
                   "<trait  name=\"b\" type=\"t2\">x&lt;y &amp; z</trait>"
                   "<trait  name=\"c\"<\" type=\"t3&\"><![CDATA[\xC3\xA9\r\nline]]></trait>"
                   "</traits></G>"));
}

// The block can't be written with the start tag, since it stands after the children. Finish is
// therefore given the whole description again, not just the name.
TEST(PacketTraits, BlockFollowsTheChildElementsOfACompound) {
  MetaInfo compound = M("C");
  compound.Traits = Traits({{"Is", "StringValue", "Core::User"}});
  EXPECT_EQ(Written([&](Serializer& s) {
              s.StartWriteMetaInfo(compound);
              s.Write(M("Id"), uint32_t{1});
              s.Write(M("Name"), String(u"u"));
              s.FinishWriteMetaInfo(compound);
            }),
            Packet("<C><Id>1</Id><Name>u</Name><traits><trait  name=\"Is\" "
                   "type=\"StringValue\">Core::User</trait></traits></C>"));
}

// The first two members choose whether the field appears, the next two which version it shows. An
// empty Written means that the field is left out.
struct SelectorCase {
  uint32_t SerializerSelector;
  uint32_t FieldSelector;
  uint64_t Version;
  uint64_t SelectorVersion;
  std::string Written;
};

// A field is written if its selector is 0, the serializer's is 0, or the two are equal. If they
// are equal and not 0, SelectorVersion is shown, otherwise Version; 2 and 2 with versions 1 and 7
// give 7, while 0 and 2 give 1.
TEST(PacketSelectors, SelectorDecidesWhetherAndWithWhichVersion) {
  const SelectorCase cases[] = {
      {2, 2, 1, 7, "<F version=\"7\">9</F>"},
      {2, 0, 1, 7, "<F version=\"1\">9</F>"},
      {2, 3, 1, 7, ""},
      {0, 2, 1, 7, "<F version=\"1\">9</F>"},
      {0, 3, 1, 7, "<F version=\"1\">9</F>"},
      {0, 0, 0, 7, "<F>9</F>"},
      {2, 2, 0, 7, "<F>9</F>"},                // no Version: no attribute at all
      {2, 2, 4, 0, "<F version=\"0\">9</F>"},  // Version set: the selector's 0 is written
  };
  for (const SelectorCase& c : cases) {
    MetaInfo field = M("F", c.Version);
    field.Selector = c.FieldSelector;
    field.SelectorVersion = c.SelectorVersion;
    // An empty list makes the traits block follow the same choice: it appears with the field and
    // vanishes with it.
    field.Traits = Traits({});
    // Puts the empty block in front of the end tag by cutting off the four characters of </F>:
    // <F>9</F> becomes <F>9<traits></traits></F>.
    const std::string withTraits =
        c.Written.empty() ? ""
                          : c.Written.substr(0, c.Written.size() - 4) + "<traits></traits></F>";
    const std::string where = "serializer " + std::to_string(c.SerializerSelector) + " field " +
                              std::to_string(c.FieldSelector);
    EXPECT_EQ(Written([&](Serializer& s) { s.Write(field, uint16_t{9}); }, c.SerializerSelector),
              Packet(withTraits))
        << where;
    EXPECT_EQ(Written(
                  [&](Serializer& s) {
                    s.StartWriteMetaInfo(field);
                    // This content has an empty name and no selector of its own, so it is written
                    // even when the element around it is skipped. That is why the expectation is a
                    // bare 9 where the typed write gives nothing.
                    s.Write(M(""), uint16_t{9});
                    s.FinishWriteMetaInfo(field);
                  },
                  c.SerializerSelector),
              Packet(c.Written.empty() ? "9" : withTraits))
        << where << " through the element operations";
  }
}

// Finish doesn't know by itself that its start was left out; a skipped start leaves a note that
// the next finish with a name uses up. The serializer here has selector 5 and other has 6, so
// other is excluded.
TEST(PacketSelectors, SkippedStartAbsorbsExactlyTheNextFinish) {
  MetaInfo other = M("Other");
  other.Selector = 6;
  EXPECT_EQ(Written(
                [&](Serializer& s) {
                  s.Write(other, uint32_t{1});
                  // A typed write that was left out leaves no skip behind.
                  s.StartWriteMetaInfo(M("A"));
                  // If the typed write above had left a skip, this end tag would be missing.
                  s.FinishWriteMetaInfo(M("A"));
                  s.StartWriteMetaInfo(other);
                  s.FinishWriteMetaInfo(other);
                  // Shows that the serializer writes normally again after the skipped pair.
                  s.Write(M("Next"), uint32_t{2});
                },
                5),
            Packet("<A></A><Next>2</Next>"));
  // An empty name does not take the skip.
  EXPECT_EQ(Written(
                [&](Serializer& s) {
                  s.StartWriteMetaInfo(other);
                  // Writes nothing and leaves the skip pending, so that the finish of other on the
                  // next line can still use it up.
                  s.FinishWriteMetaInfo(M(""));
                  s.FinishWriteMetaInfo(other);
                  s.Write(M("Next"), uint32_t{2});
                },
                5),
            Packet("<Next>2</Next>"));
}

// Start and finish with an empty name must both do nothing. If just one of them touched the stack,
// the pair would unbalance it and A would no longer be the current element.
TEST(PacketElements, EmptyNamesWriteNothingAndLeaveTheStackAlone) {
  std::unique_ptr<Serializer> serializer = CreateXMLPacketSerializer(3, 0);
  serializer->StartWriteMetaInfo(M("A"));
  serializer->StartWriteMetaInfo(M(""));
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "A");
  serializer->FinishWriteMetaInfo(M(""));
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "A");
  serializer->FinishWriteMetaInfo(M("A"));
  // With nothing open the answer is a description with an empty name, not an error.
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "");
  EXPECT_EQ(Detach(*serializer), Packet("<A></A>"));
}

TEST(PacketElements, CurrentMetaInfoNamesTheInnermostOpenElementOnly) {
  std::unique_ptr<Serializer> serializer = CreateXMLPacketSerializer(3, 0);
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "");
  // Version, traits and Positional are set to something other than their defaults so that the
  // checks below can tell a reset description from a copy of this one.
  MetaInfo a = M("A", 4);
  a.Traits = Traits({});
  a.Positional = true;
  a.Selector = 0;
  serializer->StartWriteMetaInfo(a);
  const MetaInfo inA = serializer->CurrentMetaInfo();
  EXPECT_EQ(inA.Name, "A");
  EXPECT_EQ(inA.Version, 0u);
  EXPECT_EQ(inA.Traits, nullptr);
  EXPECT_EQ(inA.ExtraTraits, nullptr);
  EXPECT_FALSE(inA.Positional);
  EXPECT_EQ(inA.Selector, 0u);
  EXPECT_EQ(inA.SelectorVersion, 0u);
  serializer->StartWriteMetaInfo(M("B"));
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "B");
  // A typed write opens and closes its own element, so B is again the innermost one afterwards.
  serializer->Write(M("C"), true);
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "B");
  serializer->FinishWriteMetaInfo(M("B"));
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "A");
}

// Names are not escaped, so callers have to pass names that are valid in XML.
TEST(PacketElements, NamesAreWrittenUnchangedAndTheEndTagUsesTheGivenName) {
  EXPECT_EQ(Written([](Serializer& s) { s.Write(M("a<b&c"), uint8_t{1}); }),
            Packet("<a<b&c>1</a<b&c>"));
  // The end tag comes from the argument and isn't compared with the open element. Keeping the two
  // names equal is the caller's task.
  EXPECT_EQ(Written([](Serializer& s) {
              s.StartWriteMetaInfo(M("A"));
              s.FinishWriteMetaInfo(M("B"));
            }),
            Packet("<A></B>"));
}

// Detaching adds the end of the frame but closes no elements, so each start needs its own finish
// before the packet is taken.
TEST(PacketElements, FinishingInsideAnElementLeavesItOpen) {
  EXPECT_EQ(Written([](Serializer& s) {
              s.StartWriteMetaInfo(M("A"));
              s.Write(M("B"), uint8_t{1});
            }),
            Packet("<A><B>1</B>"));
}

TEST(PacketElements, ContainersAndOptionalValuesNestAsGeneratedCodeWritesThem) {
  // A map of two entries, a sequence of one, an optional that is null and
  // one that holds a value.
  const auto open = [](Serializer& s, const char* name) { s.StartWriteMetaInfo(M(name)); };
  // Finish writes the name it is given, so the calls below must close in the reverse order of
  // opening.
  const auto close = [](Serializer& s, const char* name) { s.FinishWriteMetaInfo(M(name)); };
  EXPECT_EQ(Written([&](Serializer& s) {
              open(s, "ParametersMap");
              open(s, "map");
              // The pairs hold plain literals; the explicit std::string and String below choose
              // the narrow and the wide text overload.
              for (const auto& [key, value] : {std::pair{"k1", u"v1"}, std::pair{"k2", u"v 2"}}) {
                open(s, "item");
                s.Write(M("first"), std::string(key));
                s.Write(M("second"), String(value));
                close(s, "item");
              }
              close(s, "map");
              close(s, "ParametersMap");
              open(s, "List");
              open(s, "vector");
              // An entry with a simple value needs no start and finish of its own: the typed write
              // supplies the item tags.
              s.Write(M("item"), int32_t{-3});
              close(s, "vector");
              close(s, "List");
              open(s, "Absent");
              open(s, "optional_type");
              // A null optional consists of its is_null element alone, with no value element.
              s.Write(M("is_null"), true);
              close(s, "optional_type");
              close(s, "Absent");
              open(s, "Present");
              open(s, "optional_type");
              // A present value is announced by is_null 0 and then follows as value.
              s.Write(M("is_null"), false);
              s.Write(M("value"), uint64_t{8});
              close(s, "optional_type");
              close(s, "Present");
            }),
            Packet("<ParametersMap><map>"
                   "<item><first>k1</first><second>v1</second></item>"
                   "<item><first>k2</first><second>v 2</second></item>"
                   "</map></ParametersMap>"
                   "<List><vector><item>-3</item></vector></List>"
                   "<Absent><optional_type><is_null>1</is_null></optional_type></Absent>"
                   "<Present><optional_type><is_null>0</is_null><value>8</value>"
                   "</optional_type></Present>"));
}

// Raw bytes skip escaping, so markup and a zero byte arrive unchanged between the tags.
TEST(PacketElements, AppendRawSplicesBytesWhereverThePacketStands) {
  std::unique_ptr<Serializer> base = CreateXMLPacketSerializer(3, 0);
  // AppendRaw is reached through the concrete class, so the pointer from the factory is cast down
  // and checked first.
  auto* serializer = dynamic_cast<Serialization::XMLPacketSerializer*>(base.get());
  ASSERT_NE(serializer, nullptr);
  // A null pointer appends nothing even with a size of 5; anything added here would show up in
  // front of <A>.
  serializer->AppendRaw(nullptr, 5);
  const uint8_t raw[] = {'<', '&', 0x00};
  serializer->AppendRaw(raw, 0);
  serializer->StartWriteMetaInfo(M("A"));
  serializer->AppendRaw(raw, 3);
  serializer->FinishWriteMetaInfo(M("A"));
  // The length is given because the text contains a zero byte: 3 for <A>, 3 raw bytes and 4 for
  // </A> make 10.
  EXPECT_EQ(Detach(*serializer), Packet(std::string("<A><&\0</A>", 10)));
}

// The side field travels with the serializer object, not with the packet.
TEST(PacketElements, SideFieldIsKeptAndNeverWritten) {
  std::unique_ptr<Serializer> serializer = CreateXMLPacketSerializer(3, 0);
  EXPECT_EQ(serializer->GetSideField(), 0u);
  // The value uses all 64 bits and has its top bit set, so storing it in 32 bits would be noticed.
  serializer->SetSideField(0xFEDCBA9876543210ull);
  EXPECT_EQ(serializer->GetSideField(), 0xFEDCBA9876543210ull);
  serializer->Write(M("A"), true);
  EXPECT_EQ(serializer->GetSideField(), 0xFEDCBA9876543210ull);
  EXPECT_EQ(Detach(*serializer), Packet("<A>1</A>"));
}

TEST(PacketElements, WritesChainOnTheSerializer) {
  std::unique_ptr<Serializer> serializer = CreateXMLPacketSerializer(3, 0);
  Serializer& chained = serializer->Write(M("A"), true).Write(M("B"), uint8_t{2});
  // Compares addresses: the chain must come back to the same object, since a copy would lose the
  // second write.
  EXPECT_EQ(&chained, serializer.get());
  EXPECT_EQ(Detach(*serializer), Packet("<A>1</A><B>2</B>"));
}

}  // namespace
