// The six value types in their stored text forms, both ways.
#include "value_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/registry/registry_errors.h"
#include "common/utf_conversion.h"

namespace {

using Common::TypedBinaryValue;
using Common::Registry::FormatRegistryValue;
using Common::Registry::ParseRegistryValue;
using Strings = std::vector<String>;
using Bytes = std::vector<uint8_t>;

// Checks the stored text of registry values in three steps: values against exact texts, texts
// against a value or an error code, and values sent through both directions. The first two compare
// with literals, because a round trip alone would not notice a mistake that formatting and parsing
// share. RegistryValue is a variant, so an equality check covers the type as well as the content.
// Printable gives the UTF-8 form that names the failing case in the trace.
std::string Printable(const String& text) { return Utf16ToUtf8(text); }

TEST(FormatRegistryValue, WritesTheTypeNameAndTheQuotedTextForm) {
  // The initializers spell out types such as uint32_t{0} and uint64_t{0} because the variant picks
  // its alternative, and with it the type name, from the type of the initializer.
  struct Case {
    RegistryValue Value;
    const char16_t* TypeName;
    const char16_t* QuotedText;
  };
  // Base64 takes six bits at a time: 00 FF 10 splits into 0, 15, 60 and 16, which gives "AP8Q",
  // while the single byte 61 needs two padding signs. A type tag is padded to eight upper-case hex
  // digits, so 0x1F becomes "0000001F". An empty list and a list of one empty string give the same
  // text.
  const Case cases[] = {
      {String(u"abc"), u"TString", u"\"abc\""},
      {String(), u"TString", u"\"\""},
      // A quotation mark inside is kept as it is: three marks in all.
      {String(u"a\"b"), u"TString", u"\"a\"b\""},
      {Strings{u"a", u"b"}, u"TMultiString", u"\"a\nb\""},
      {Strings{u"a", u""}, u"TMultiString", u"\"a\n\""},
      {Strings{}, u"TMultiString", u"\"\""},
      {Strings{u""}, u"TMultiString", u"\"\""},
      {uint32_t{8765}, u"Tdword", u"\"8765\""},
      {uint32_t{0}, u"Tdword", u"\"0\""},
      {uint32_t{4294967295u}, u"Tdword", u"\"4294967295\""},
      {uint64_t{0}, u"Tqword", u"\"0\""},
      {uint64_t{18446744073709551615u}, u"Tqword", u"\"18446744073709551615\""},
      {Bytes{}, u"TBinaryValue", u"\"\""},
      {Bytes{0x00, 0xFF, 0x10}, u"TBinaryValue", u"\"AP8Q\""},
      {Bytes{0x61}, u"TBinaryValue", u"\"YQ==\""},
      {TypedBinaryValue{0x1F, {}}, u"TTypedBinaryValue", u"\"0000001F;\""},
      {TypedBinaryValue{0xDEADBEEF, {0x01, 0x02}}, u"TTypedBinaryValue", u"\"DEADBEEF;AQI=\""},
      {TypedBinaryValue{0, {0x61}}, u"TTypedBinaryValue", u"\"00000000;YQ==\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.QuotedText));
    // Both outputs start filled to show that formatting replaces their contents and does not
    // append.
    String typeName = u"left over";
    String quotedText = u"left over";
    FormatRegistryValue(c.Value, typeName, quotedText);
    EXPECT_EQ(typeName, c.TypeName);
    EXPECT_EQ(quotedText, c.QuotedText);
  }
}

TEST(ParseRegistryValue, ReadsTheStoredTextByItsTypeName) {
  struct Case {
    const char16_t* TypeName;
    String Stored;
    uint32_t Code;  // 0 when the text converts
    RegistryValue Expected;
  };
  const uint32_t Refused = Common::RegistryErrorReadValue;
  const uint32_t Unknown = Common::RegistryErrorInvalidType;
  // Holds an empty string, the variant's first alternative. It only fills the column of refused
  // cases, which are compared with untouched instead.
  const RegistryValue None;
  // The text lies between the first and last marks, so "a"b" gives a"b, while ab"c has one mark
  // and stays whole. The tag's separator must be at index 8: "000001F;" has it at 7 and
  // "00000001F;" at 9. Texts with zero units pass their length, since a String built from a bare
  // pointer would stop at the zero. The literal with 12 and 3 is split because \0 followed by 3
  // would read as one octal escape.
  const Case cases[] = {
      // Quotes: none, one, two around, two inside, three.
      {u"TString", u"abc", 0, String(u"abc")},
      {u"TString", u"ab\"c", 0, String(u"ab\"c")},
      {u"TString", u"\"abc\"", 0, String(u"abc")},
      {u"TString", u"x\"inner\"y", 0, String(u"inner")},
      {u"TString", u"\"a\"b\"", 0, String(u"a\"b")},
      {u"TString", u"\"\"", 0, String()},
      {u"TString", u"", 0, String()},
      // Line feeds end strings; a final one adds none.
      {u"TMultiString", u"\"a\nb\"", 0, Strings{u"a", u"b"}},
      {u"TMultiString", u"\"a\n\"", 0, Strings{u"a"}},
      {u"TMultiString", u"\"\"", 0, Strings{u""}},
      {u"TMultiString", u"\"\n\"", 0, Strings{u""}},
      {u"TMultiString", u"\"a\n\nb\"", 0, Strings{u"a", u"", u"b"}},
      {u"TMultiString", u"\"a\n\n\"", 0, Strings{u"a", u""}},
      {u"TMultiString", u"\"\na\"", 0, Strings{u"", u"a"}},
      {u"Tdword", u"\"8765\"", 0, uint32_t{8765}},
      {u"Tdword", u"8765", 0, uint32_t{8765}},
      {u"Tdword", u"\" 12\"", 0, uint32_t{12}},
      {u"Tdword", u"\"\t\n12\"", 0, uint32_t{12}},
      {u"Tdword", u"\"007\"", 0, uint32_t{7}},
      {u"Tdword", u"\"4294967295\"", 0, uint32_t{4294967295u}},
      {u"Tdword", u"\"4294967296\"", Refused, None},
      {u"Tdword", u"\"99999999999999999999999\"", Refused, None},
      {u"Tdword", u"\"-\"", Refused, None},
      {u"Tdword", u"\"+\"", Refused, None},
      {u"Tdword", u"\"-12\"", Refused, None},
      {u"Tdword", u"\"+12\"", Refused, None},
      {u"Tdword", u"\"12x\"", Refused, None},
      {u"Tdword", u"\"12 \"", Refused, None},
      {u"Tdword", u"\"1 2\"", Refused, None},
      {u"Tdword", u"\"0x1F\"", Refused, None},
      {u"Tdword", u"\"\"", Refused, None},
      {u"Tdword", u"\" \"", Refused, None},
      {u"Tdword", u"", Refused, None},
      // A zero unit does not end the text early.
      {u"Tdword",
       String(u"\"12\0"
              u"3\"",
              6),
       Refused, None},
      {u"Tqword", u"\"18446744073709551615\"", 0, uint64_t{18446744073709551615u}},
      {u"Tqword", u"\"4294967296\"", 0, uint64_t{4294967296u}},
      {u"Tqword", u"\"18446744073709551616\"", Refused, None},
      {u"Tqword", u"\"-1\"", Refused, None},
      {u"Tqword", u"\"1,5\"", Refused, None},
      {u"TBinaryValue", u"\"\"", 0, Bytes{}},
      {u"TBinaryValue", u"\"AP8Q\"", 0, Bytes{0x00, 0xFF, 0x10}},
      {u"TBinaryValue", u"\"YQ==\"", 0, Bytes{0x61}},
      {u"TBinaryValue", u"\"YQ\"", Refused, None},
      {u"TBinaryValue", u"\"A*8Q\"", Refused, None},
      {u"TTypedBinaryValue", u"\"0000001F;\"", 0, TypedBinaryValue{0x1F, {}}},
      {u"TTypedBinaryValue", u"\"deadBEEF;AQI=\"", 0, TypedBinaryValue{0xDEADBEEF, {1, 2}}},
      {u"TTypedBinaryValue", u"\" 00001F ;YQ==\"", 0, TypedBinaryValue{0x1F, {0x61}}},
      {u"TTypedBinaryValue", u"\"000001F;\"", Refused, None},
      {u"TTypedBinaryValue", u"\"00000001F;\"", Refused, None},
      {u"TTypedBinaryValue", u"\"0000001F\"", Refused, None},
      {u"TTypedBinaryValue", u"\"\"", Refused, None},
      {u"TTypedBinaryValue", u"\"0000001G;\"", Refused, None},
      {u"TTypedBinaryValue", u"\"0000001F;YQ\"", Refused, None},
      {u"TTypedBinaryValue", u"\"0000001F;YQ==;\"", Refused, None},
      {u"TTypedBinaryValue", String(u"\"1F\0\0\0\0\0\0;\"", 11), Refused, None},
      // Type names are matched exactly; a missing type attribute reads as "".
      {u"TFloat", u"\"1\"", Unknown, None},
      {u"tstring", u"\"a\"", Unknown, None},
      {u"", u"\"a\"", Unknown, None},
  };
  // Differs from every expected value, so a refused text that still wrote to its output would
  // show.
  const RegistryValue untouched = String(u"caller's value");
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.TypeName) + " " + Printable(c.Stored));
    RegistryValue value = untouched;
    const Common::Error error = ParseRegistryValue(c.TypeName, c.Stored, value);
    // Checked first, and fatal, because the code decides which of the two outcomes below applies.
    ASSERT_EQ(error.GetCode(), c.Code);
    if (c.Code == 0) {
      EXPECT_EQ(value, c.Expected);
    } else {
      EXPECT_EQ(value, untouched);
      EXPECT_EQ(error.GetText(), c.Code == Refused ? u"Failed to read the registry value."
                                                   : u"Invalid type of value.");
    }
  }
}

TEST(ParseRegistryValue, ReadsBackWhatWasFormatted) {
  // Lists such as {"a", ""} are absent because they do not come back: the text "a" plus a line
  // feed reads as {"a"}. An empty list returns as one empty string. An empty string in the middle
  // survives, and so do inner quotation marks, since the enclosing ones are the first and last.
  // The number 1 << 40 needs more than 32 bits.
  const RegistryValue values[] = {
      String(u"say \"hi\""),
      Strings{u"a", u"b", u"", u"c"},
      uint32_t{8765},
      uint64_t{1} << 40,
      Bytes{0, 1, 2, 3, 254, 255},
      TypedBinaryValue{0x1F, {}},
      TypedBinaryValue{0xA0B0C0D0, {9, 8, 7}},
  };
  for (const RegistryValue& original : values) {
    String typeName;
    String quotedText;
    FormatRegistryValue(original, typeName, quotedText);
    // Set only after formatting, since the text that names the case does not exist before.
    SCOPED_TRACE(Printable(quotedText));
    RegistryValue read;
    ASSERT_TRUE(ParseRegistryValue(typeName, quotedText, read).IsEmpty());
    EXPECT_EQ(read, original);
  }
}

}  // namespace
