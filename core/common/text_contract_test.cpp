// The small text functions that several subsystems share: hexadecimal
// formatting, number parsing, byte-for-unit copies and path names.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/hex_format.h"
#include "common/number_parsing.h"
#include "common/path_name.h"
#include "common/unit_copy.h"
#include "common/utf_conversion.h"

namespace {

enum class Width { Byte, Word, Dword };

struct HexCase {
  Width width;
  uint32_t value;
  uint8_t flags;
  const char16_t* text;  // without the terminator
};

TEST(HexFormatting, DigitsAndDecorations) {
  // Flag 0x20 puts 0x in front, 0x40 puts h behind, and 0x10 upper-cases those decorations but not
  // the digits, which are upper-case anyway. The h form also gains a leading zero, even before a
  // decimal digit (0x1A2B gives 01A2BH), unless the 0x prefix is there too.
  const HexCase cases[] = {
      {Width::Byte, 0x0F, 0x00, u"0F"},
      {Width::Byte, 0xAB, 0x20, u"0xAB"},
      {Width::Byte, 0xAB, 0x30, u"0XAB"},
      {Width::Byte, 0xAB, 0x40, u"0ABh"},
      {Width::Byte, 0xAB, 0x50, u"0ABH"},
      {Width::Byte, 0x00, 0x04, u"00"},
      {Width::Word, 0x1A2B, 0x24, u"0x1A2B"},
      {Width::Word, 0x1A2B, 0x50, u"01A2BH"},
      {Width::Word, 0x0000, 0x00, u"0000"},
      {Width::Word, 0xFFFF, 0x10, u"FFFF"},  // upper-case decorations without any
      {Width::Dword, 0xDEADBEEF, 0x24, u"0xDEADBEEF"},
      {Width::Dword, 0x00000001, 0x00, u"00000001"},
      {Width::Dword, 0x00000001, 0x60, u"0x00000001h"},
      {Width::Dword, 0x0000ABCD, 0x74, u"0X0000ABCDH"},
  };
  for (const HexCase& c : cases) {
    // The longest expected text, 0X0000ABCDH, has 11 units, so the check of out[written + 1] reads
    // index 12 at most.
    char16_t out[16];
    // No expected text contains Q, so a unit that still holds it was not written.
    for (char16_t& unit : out) unit = u'Q';
    size_t written = 0;
    switch (c.width) {
      case Width::Byte:
        written = FormatHexByte(out, static_cast<uint8_t>(c.value), c.flags);
        break;
      case Width::Word:
        written = FormatHexWord(out, static_cast<uint16_t>(c.value), c.flags);
        break;
      case Width::Dword:
        written = FormatHexDword(out, c.value, c.flags);
        break;
    }
    const String expected(c.text);
    const std::string what = Utf16ToUtf8(expected) + " flags " + std::to_string(c.flags);
    // Fatal, because the checks below use written as an index into out.
    ASSERT_EQ(written, expected.size()) << what;
    EXPECT_EQ(String(out, written), expected) << what;
    // Only flag 0x04 writes a terminator; nothing else is touched.
    EXPECT_EQ(out[written], (c.flags & 0x04) ? u'\0' : u'Q') << what;
    EXPECT_EQ(out[written + 1], u'Q') << what;
  }
}

// The value is compared only in rows where ok is true; the 0 in the other rows checks nothing.
struct NumberCase {
  const char16_t* text;
  uint32_t radix;
  bool ok;
  uint64_t value;
};

TEST(NumberParsing, WholeTextsOfTheRadix) {
  // Under radix 10 a text may be hexadecimal if it has the 0x prefix or the h suffix, but not
  // both, and bare FF is refused. Under radix 16 both decorations are refused. Spaces may surround
  // the number but not split it. One past UINT64_MAX fails in either notation instead of wrapping
  // to 0.
  const NumberCase cases[] = {
      {u"42", 10, true, 42},
      {u" 42 ", 10, true, 42},
      {u"  42", 10, true, 42},
      {u"2Ah", 10, true, 42},
      {u"2aH", 10, true, 42},
      {u"0x2A", 10, true, 42},
      {u"0X2a", 10, true, 42},
      {u"00x2A", 10, true, 42},
      {u"FFh", 10, true, 255},
      {u"0h", 10, true, 0},
      {u"1h ", 10, true, 1},
      {u"0", 10, true, 0},
      {u"18446744073709551615", 10, true, UINT64_MAX},
      {u"0xFFFFFFFFFFFFFFFF", 10, true, UINT64_MAX},
      {u"FFFFFFFFFFFFFFFFh", 10, true, UINT64_MAX},
      {u"4 2", 10, false, 0},
      {u"0x", 10, false, 0},
      {u"h", 10, false, 0},
      {u"1x2", 10, false, 0},
      {u"12h3", 10, false, 0},
      {u"1 h", 10, false, 0},
      {u"0x2Ah", 10, false, 0},
      {u"0x0x1", 10, false, 0},
      {u"FF", 10, false, 0},
      {u"", 10, false, 0},
      {u"   ", 10, false, 0},
      {u"-1", 10, false, 0},
      {u"+1", 10, false, 0},
      {u"1.5", 10, false, 0},
      {u"18446744073709551616", 10, false, 0},
      {u"0x10000000000000000", 10, false, 0},
      {u"\u0661", 10, false, 0},  // a digit of another script
      {u"2A", 16, true, 42},
      {u"ff", 16, true, 255},
      {u"0x2A", 16, false, 0},
      {u"2Ah", 16, false, 0},
      {u"17", 8, true, 15},
      {u"8", 8, false, 0},
      {u"101", 2, true, 5},
      {u"2", 2, false, 0},
      {u"z", 36, true, 35},
      {u"Zz", 36, true, 35 * 36 + 35},
  };
  for (const NumberCase& c : cases) {
    // No row expects 12345, so a call that reports success without storing a result is caught.
    uint64_t value = 12345;
    const bool ok = ParseNumber(value, c.text, c.radix);
    const std::string what = "\"" + Utf16ToUtf8(c.text) + "\" radix " + std::to_string(c.radix);
    EXPECT_EQ(ok, c.ok) << what;
    if (c.ok && ok) {
      EXPECT_EQ(value, c.value) << what;
    }
  }
}

TEST(NumberParsing, DecimalPrefixesCutTo32Bits) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  // 4294967297 is 2^32 + 1 and keeps only its low 32 bits, 1. The twenty nines do not fit in 64
  // bits either; they must give all ones, where plain wrapping would leave 0x630FFFFF.
  const Case cases[] = {
      {"42", 42}, {"12abc", 12}, {"4294967297", 1}, {"4294967295", 0xFFFFFFFF},
      {"abc", 0}, {"", 0},       {"  7", 7},        {"99999999999999999999", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    // Texts without leading digits must store 0, so the variable starts at something else.
    uint32_t value = 777;
    StrToU32(c.text, value);
    EXPECT_EQ(value, c.value) << c.text;
  }
  uint64_t value = 0;
  EXPECT_TRUE(ParseDecimal("12345", 3, value));
  EXPECT_EQ(value, 123u);
  // The length covers three bytes, but the zero byte after the first 9 ends the number.
  EXPECT_TRUE(ParseDecimal("9\0" "9", 3, value));
  EXPECT_EQ(value, 9u);
  EXPECT_FALSE(ParseDecimal(nullptr, 0, value));
  // At most the first 63 bytes count.
  const std::string longText = std::string(62, '0') + "12";
  // The text has 64 bytes: 62 zeros, then 1 as the 63rd and 2 as the 64th. Dropping the last one
  // gives 1 rather than 12.
  EXPECT_TRUE(ParseDecimal(longText.c_str(), longText.size(), value));
  EXPECT_EQ(value, 1u);
}

TEST(UnitCopies, OnlyTheHighByteIsDroppedOrAdded) {
  EXPECT_EQ(NarrowCopy(nullptr), nullptr);
  EXPECT_EQ(AsciiToUtf16Array(nullptr), nullptr);
  // U+0141 loses its high byte and becomes 0x41, the letter A, so distinct texts can have equal
  // narrow copies.
  const auto narrow = NarrowCopy(u"A\u00e9\u0141z");
  ASSERT_NE(narrow, nullptr);
  EXPECT_STREQ(narrow.get(), "A\xE9\x41z");
  // The byte 0xE9 must widen to 0x00E9; taken as a signed char it would become 0xFFE9.
  const auto wide = AsciiToUtf16Array("A\xE9z");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(String(wide.get()), u"A\u00e9z");
}

TEST(PathNames, ThePartAfterTheLastSlash) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
  };
  // A path ending in a slash gives an empty name, not the component before the slash. Without a
  // slash the whole text is the name.
  const Case cases[] = {
      {u"/a/b/c.txt", u"c.txt"}, {u"/a/b/", u""}, {u"name", u"name"}, {u"", u""},
      {u"/", u""},               {u"a//b", u"b"}, {u"/top", u"top"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetPathFileName(c.path), c.name) << Utf16ToUtf8(c.path);
}

}  // namespace
