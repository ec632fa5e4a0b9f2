/*
 * Runs the byte, word and dword formatters over one table and checks the text, the returned length
 * and the rest of the buffer. Format picks the function by width. The buffer is filled with a
 * marker first, so a stray write shows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/hex_format.h"

namespace {

// Not a value the formatters write, so a unit still holding it was left alone.
constexpr char16_t Untouched = 0xAAAA;

enum class Width { Byte, Word, Dword };

struct Case {
  Width width;
  uint32_t value;
  uint8_t flags;
  std::u16string_view text;  // the terminator, when asked for, is not part of it
};

// The rows show that 0x20 adds the prefix, 0x40 the suffix, and 0x10 upper-case decorations only:
// alone it changes nothing, because digits are upper case anyway.
const Case Cases[] = {
    {Width::Word, 0x1A2B, 0x24, u"0x1A2B"},
    {Width::Word, 0x1A2B, 0x50, u"01A2BH"},
    {Width::Word, 0xabcd, 0x00, u"ABCD"},
    {Width::Word, 0xabcd, 0x10, u"ABCD"},
    {Width::Word, 0x0001, 0x40, u"00001h"},
    {Width::Byte, 0x0F, 0x00, u"0F"},
    {Width::Byte, 0xAB, 0x04, u"AB"},
    {Width::Byte, 0x05, 0x30, u"0X05"},
    {Width::Byte, 0xFF, 0x40, u"0FFh"},
    {Width::Byte, 0x12, 0x8B, u"12"},
    {Width::Dword, 0, 0x00, u"00000000"},
    {Width::Dword, 0x00000001, 0x74, u"0X00000001H"},
    // Both decorations share their one '0'; this is the longest text.
    {Width::Dword, 0xDEADBEEF, 0x64, u"0xDEADBEEFh"},
};

size_t Format(const Case& c, char16_t* out) {
  switch (c.width) {
    case Width::Byte:
      return FormatHexByte(out, static_cast<uint8_t>(c.value), c.flags);
    case Width::Word:
      return FormatHexWord(out, static_cast<uint16_t>(c.value), c.flags);
    case Width::Dword:
      return FormatHexDword(out, c.value, c.flags);
  }
  // Reached only if width holds none of the enumerators.
  return 0;
}

TEST(FormatHex, WritesDigitsAndDecorationsAndNothingMore) {
  for (const auto& c : Cases) {
    char16_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), Untouched);
    const size_t written = Format(c, buffer);
    const std::string label =
        "value " + std::to_string(c.value) + " flags " + std::to_string(c.flags);

    EXPECT_EQ(written, c.text.size()) << label;
    EXPECT_EQ(std::u16string_view(buffer, c.text.size()), c.text) << label;
    const bool terminated = c.flags & HexTerminate;
    // The terminator is written but not counted in the returned length.
    EXPECT_EQ(buffer[c.text.size()], terminated ? 0 : Untouched) << label;
    EXPECT_TRUE(std::all_of(buffer + c.text.size() + 1, std::end(buffer), [](char16_t unit) {
      return unit == Untouched;
    })) << label;
  }
}

TEST(FormatHex, LongestTextWithTerminatorFitsTwelveUnits) {
  // Two prefix units, eight digits, the suffix and the terminator make 12.
  char16_t buffer[12];
  EXPECT_EQ(FormatHexDword(buffer, 0x89ABCDEF, 0x74), 11u);
  EXPECT_EQ(std::u16string_view(buffer, 11), u"0X89ABCDEFH");
  EXPECT_EQ(buffer[11], 0);
}

}  // namespace
