/*
 * Runs the three number readers over tables of texts and expected results. ParseNumber must accept
 * a whole text or reject it, while StrToU32 and ParseDecimal take the leading digits and ignore
 * what follows. Outputs are preset to 12345 in the tables, so a reader that leaves its output
 * untouched is noticed. The remaining tests cover side effects: the cleared output, the preserved
 * errno and the null text with a count of zero.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/number_parsing.h"

namespace {

// Units outside ASCII become '?', which keeps the failure messages printable for rows with foreign
// digits.
std::string Narrow(std::u16string_view text) {
  std::string narrow;
  for (char16_t unit : text) {
    narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return narrow;
}

constexpr uint64_t AllOnes = UINT64_MAX;

// The value is compared only when ok is true; after a rejected text the output may hold a partial
// result.
struct NumberCase {
  std::u16string_view text;
  uint32_t radix;
  bool ok;
  uint64_t value;
};

// "42h" shows that the suffix is looked for before any digit is read: the base is already 16, so
// the digits give 4 * 16 + 2 = 66. With radix 16 given outright, 'h' and 'x' are just invalid
// digits.
const NumberCase NumberCases[] = {
    // Decimal, with the text free to choose hexadecimal.
    {u"42", 10, true, 42},
    {u" 42 ", 10, true, 42},
    {u"   42", 10, true, 42},
    {u"0", 10, true, 0},
    {u"2Ah", 10, true, 42},
    {u"2AH", 10, true, 42},
    {u"2ah  ", 10, true, 42},
    {u"0x2A", 10, true, 42},
    {u"0X2a", 10, true, 42},
    {u" 0x2A ", 10, true, 42},
    {u"00x10", 10, true, 16},
    {u"FFh", 10, true, 255},
    {u"42h", 10, true, 0x42},
    {u"FF", 10, false, 0},
    {u"4 2", 10, false, 0},
    {u"0x", 10, false, 0},
    {u"0x ", 10, false, 0},
    {u"h", 10, false, 0},
    {u"h ", 10, false, 0},
    {u"1x2", 10, false, 0},
    {u"x2", 10, false, 0},
    {u"0x0x2", 10, false, 0},
    {u"12h3", 10, false, 0},
    {u"12h 3", 10, false, 0},
    {u"0x2Ah", 10, false, 0},
    {u"2hh", 10, false, 0},
    {u"", 10, false, 0},
    {u"   ", 10, false, 0},
    {u"-1", 10, false, 0},
    {u"+1", 10, false, 0},
    {u"1.5", 10, false, 0},
    {u"42\t", 10, false, 0},
    {u"\t42", 10, false, 0},
    {u"4\u0662", 10, false, 0},
    {u"\uFF14\uFF12", 10, false, 0},
    // An explicit radix takes the text as it is.
    {u"2A", 16, true, 42},
    {u" ff ", 16, true, 255},
    {u"0x2A", 16, false, 0},
    {u"2Ah", 16, false, 0},
    {u"", 16, false, 0},
    {u"17", 8, true, 15},
    {u"8", 8, false, 0},
    {u"zZ", 36, true, 1295},
    {u"101", 2, true, 5},
    {u"2", 2, false, 0},
    // Only the low 8 bits of the radix count.
    {u"2Ah", 0x10A, true, 42},
    {u"2A", 0x110, true, 42},
    // The 64-bit limits.
    {u"18446744073709551615", 10, true, AllOnes},
    {u"18446744073709551616", 10, false, 0},
    {u"99999999999999999999", 10, false, 0},
    {u"FFFFFFFFFFFFFFFFh", 10, true, AllOnes},
    {u"0xFFFFFFFFFFFFFFFF", 10, true, AllOnes},
    {u"10000000000000000h", 10, false, 0},
    {u"0x10000000000000000", 10, false, 0},
    {u"0000000000000000000000000042", 10, true, 42},
};

TEST(ParseNumber, ReadsWholeTextsAsOneNumber) {
  for (const auto& c : NumberCases) {
    // ParseNumber takes a pointer without a length and reads up to a zero unit, which a
    // string_view does not promise.
    const std::u16string text(c.text);
    uint64_t value = 12345;
    EXPECT_EQ(ParseNumber(value, text.c_str(), c.radix), c.ok)
        << '"' << Narrow(c.text) << "\" radix " << c.radix;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << '"' << Narrow(c.text) << "\" radix " << c.radix;
    }
  }
}

TEST(ParseNumber, ClearsTheValueBeforeReading) {
  uint64_t value = 12345;
  EXPECT_FALSE(ParseNumber(value, u"", 10));
  EXPECT_EQ(value, 0u);
}

TEST(StrToU32, ReadsTheLeadingDecimalDigitsCutTo32Bits) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  // The result is the 64-bit value cut to its low half: 4294967297 is 2^32 + 1 and leaves 1, and
  // "-1" wraps to all ones in 64 bits. "0x10" stops at the 'x' after reading 0.
  const Case cases[] = {
      {"42", 42},
      {"  42abc", 42},
      {"+7", 7},
      {"abc", 0},
      {"", 0},
      {"0x10", 0},
      {"4294967295", 0xFFFFFFFF},
      {"4294967296", 0},
      {"4294967297", 1},
      {"-1", 0xFFFFFFFF},
      // strtoull saturates, and the low 32 bits of all ones are all ones.
      {"18446744073709551616", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    uint32_t value = 12345;
    StrToU32(c.text, value);
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
  }
}

TEST(StrToU32, LeavesErrnoAlone) {
  // The text below overflows 64 bits, which makes strtoull set errno to ERANGE; the earlier value
  // must be put back.
  errno = EBADF;
  uint32_t value = 0;
  StrToU32("18446744073709551616", value);
  EXPECT_EQ(errno, EBADF);
}

TEST(ParseDecimal, ReadsAtMostTheFirst63Bytes) {
  struct Case {
    std::string text;
    size_t count;
    bool ok;
    uint64_t value;
  };
  // With 62 zeros in front, the 63rd byte is the last that counts: "7" is read, and the '8' after
  // it is cut off. If it were read, the result would be 78.
  const std::string zeros62(62, '0');
  const Case cases[] = {
      {"12}", 3, true, 12},
      {"123", 2, true, 12},
      {"123", 0, false, 0},
      {"}", 1, false, 0},
      {std::string{'1', '2', '\0', '3', '4'}, 5, true, 12},
      {zeros62 + "7", 63, true, 7},
      {zeros62 + "78", 64, true, 7},
      {zeros62 + "78", 1000000, true, 7},
      {"99999999999999999999", 20, true, AllOnes},
  };
  for (const auto& c : cases) {
    uint64_t value = 12345;
    // A number too large for 64 bits is still accepted here and saturates to all ones, whereas
    // ParseNumber rejects the same digits.
    EXPECT_EQ(ParseDecimal(c.text.data(), c.count, value), c.ok) << c.text << ' ' << c.count;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text << ' ' << c.count;
    }
  }
  uint64_t value = 12345;
  // With a count of zero the pointer is never read, so null is allowed; no digit is found and the
  // result is false.
  EXPECT_FALSE(ParseDecimal(nullptr, 0, value));
}

}  // namespace
