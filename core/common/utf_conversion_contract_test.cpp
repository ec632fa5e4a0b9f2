// UTF-16 <-> UTF-8 conversions: exact bytes and units for every form,
// and no read past the terminating zero.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/utf_conversion.h"

namespace {

constexpr size_t kAll = static_cast<size_t>(-1);

std::string HexBytes(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
    text += ' ';
  }
  return text;
}

std::string HexUnits(const String& units) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (char16_t unit : units) {
    for (int shift = 12; shift >= 0; shift -= 4) text += digits[(unit >> shift) & 15];
    text += ' ';
  }
  return text;
}

struct WideCase {
  std::vector<char16_t> units;
  size_t count;  // kAll: up to the first zero (a zero is appended)
  std::string utf8;
};

TEST(Utf16ToUtf8Bytes, EveryFormGivesItsBytes) {
  const WideCase cases[] = {
      {{}, kAll, ""},
      {{0x41}, kAll, "\x41"},
      {{0x7F}, kAll, "\x7F"},
      {{0x80}, kAll, "\xC2\x80"},
      {{0x7FF}, kAll, "\xDF\xBF"},
      {{0x800}, kAll, "\xE0\xA0\x80"},
      {{0xFFFD}, kAll, "\xEF\xBF\xBD"},
      {{0xFFFF}, kAll, "\xEF\xBF\xBF"},
      {{0xD800}, kAll, "\xED\xA0\x80"},  // a lone high surrogate at the end
      {{0xDBFF}, kAll, "\xED\xAF\xBF"},
      {{0xDC00}, kAll, "\xED\xB0\x80"},  // a lone low surrogate
      {{0xDFFF}, kAll, "\xED\xBF\xBF"},
      {{0xD83D, 0xDE00}, kAll, "\xF0\x9F\x98\x80"},
      {{0xD800, 0xDC00}, kAll, "\xF0\x90\x80\x80"},
      {{0xDBFF, 0xDFFF}, kAll, "\xF4\x8F\xBF\xBF"},
      {{0xDC00, 0xD800}, kAll, "\xED\xB0\x80\xED\xA0\x80"},  // reversed pair
      {{0xD800, 0x41}, kAll, "\xED\xA0\x80\x41"},
      {{0xD800, 0xD800, 0xDC00}, kAll, "\xED\xA0\x80\xF0\x90\x80\x80"},
      {{0x61, 0x00, 0x62}, 3, "a"},              // the zero ends the text within the count
      {{0xD83D, 0xDE00}, 1, "\xED\xA0\xBD"},     // the pair's second unit is beyond the count
      {{0xD83D, 0xDE00}, 2, "\xF0\x9F\x98\x80"},
      {{0x41, 0x42, 0x43}, 2, "AB"},
      {{0x41, 0x42}, 0, ""},
      {{0xE9, 0x20AC, 0x4E2D}, kAll, "\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD"},
  };
  for (const WideCase& c : cases) {
    std::vector<char16_t> units = c.units;
    if (c.count == kAll) units.push_back(0);
    std::string out = "left over";
    EXPECT_TRUE(Utf16ToUtf8(out, units.data(), c.count));
    EXPECT_EQ(HexBytes(out), HexBytes(c.utf8)) << HexUnits(String(c.units.begin(), c.units.end()));
  }
}

TEST(Utf16ToUtf8Bytes, ConvenienceFormsStopAtAZeroToo) {
  const char16_t withZero[] = {u'a', 0, u'b'};
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(withZero, 3)), "a");
  EXPECT_EQ(Utf16ToUtf8(withZero), "a");
  EXPECT_EQ(Utf16ToUtf8(u"\xD83D\xDE00!", 3), "\xF0\x9F\x98\x80!");
  std::string out = "x";
  EXPECT_TRUE(Utf16ToUtf8(out, nullptr, 0));
  EXPECT_EQ(out, "");
}

struct NarrowCase {
  std::string bytes;
  size_t count;  // kAll: up to the first zero (one follows the bytes)
  std::vector<char16_t> units;
  bool valid;
};

TEST(Utf8ToUtf16Units, EveryFormGivesItsUnits) {
  const NarrowCase cases[] = {
      {"", kAll, {}, true},
      {"A", kAll, {0x41}, true},
      {"\x7F", kAll, {0x7F}, true},
      {"\xC2\x80", kAll, {0x80}, true},
      {"\xDF\xBF", kAll, {0x7FF}, true},
      {"\xE0\xA0\x80", kAll, {0x800}, true},
      {"\xEF\xBF\xBF", kAll, {0xFFFF}, true},
      {"\xED\xA0\x80", kAll, {0xD800}, true},  // surrogate values are kept
      {"\xED\xBF\xBF", kAll, {0xDFFF}, true},
      {"\xF0\x90\x80\x80", kAll, {0xD800, 0xDC00}, true},
      {"\xF0\x9F\x98\x80", kAll, {0xD83D, 0xDE00}, true},
      {"\xF4\x8F\xBF\xBF", kAll, {0xDBFF, 0xDFFF}, true},
      // Beyond U+10FFFF: the four bytes give one replacement.
      {"\xF4\x90\x80\x80", kAll, {0xFFFD}, false},
      {"\xF5\x80\x80\x80", kAll, {0xFFFD}, false},
      {"\xF7\xBF\xBF\xBF", kAll, {0xFFFD}, false},
      {"\xF4\x90\x80\x80" "A", kAll, {0xFFFD, 0x41}, false},
      // Over-long forms: the whole sequence gives one replacement, so no
      // caller can receive a unit (a zero, a slash) that was not spelled.
      {"\xC0\x80", kAll, {0xFFFD}, false},
      {"\xC0\x80" "A", kAll, {0xFFFD, 0x41}, false},
      {"\xC0\xAF", kAll, {0xFFFD}, false},
      {"\xC1\xBF", kAll, {0xFFFD}, false},
      {"\xE0\x80\x80", kAll, {0xFFFD}, false},
      {"\xE0\x80\xAF", kAll, {0xFFFD}, false},
      {"\xE0\x9F\xBF", kAll, {0xFFFD}, false},
      {"\xF0\x80\x80\x80", kAll, {0xFFFD}, false},
      {"\xF0\x8F\xBF\xBF", kAll, {0xFFFD}, false},
      // Truncated and malformed sequences: one replacement per byte.
      {"\xE2\x82", kAll, {0xFFFD, 0xFFFD}, false},
      {"\xE2\x82" "A", kAll, {0xFFFD, 0xFFFD, 0x41}, false},
      {"\xE2\x82\xAC", 2, {0xFFFD, 0xFFFD}, false},  // the last byte is beyond the count
      {"\xF0\x9F\x98\x80", 3, {0xFFFD, 0xFFFD, 0xFFFD}, false},
      {"\xC2", kAll, {0xFFFD}, false},
      {"\xC2" "A", kAll, {0xFFFD, 0x41}, false},
      {"\xC2\xC2\x80", kAll, {0xFFFD, 0x80}, false},
      {"\x80", kAll, {0xFFFD}, false},
      {"\xBF" "A", kAll, {0xFFFD, 0x41}, false},
      {"\xFE", kAll, {0xFFFD}, false},
      {"\xFF", kAll, {0xFFFD}, false},
      {"\xF8\x88\x80\x80\x80", kAll, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},
      {"\xF0\x9F\x98" "A", kAll, {0xFFFD, 0xFFFD, 0xFFFD, 0x41}, false},
      // A zero ends the text, also in the middle of a sequence.
      {std::string("\xC2\0A", 3), kAll, {0xFFFD}, false},
      {std::string("a\0b", 3), 3, {0x61}, true},
      {"AB", 1, {0x41}, true},
      {"AB", 0, {}, true},
      {"caf\xC3\xA9 \xE2\x82\xAC", kAll, {0x63, 0x61, 0x66, 0xE9, 0x20, 0x20AC}, true},
  };
  for (const NarrowCase& c : cases) {
    std::string bytes = c.bytes;
    bytes.push_back('\0');
    String out = u"left over";
    const bool valid = Utf8ToUtf16(out, bytes.data(), c.count);
    const std::string what = HexBytes(c.bytes) + " count " + std::to_string(c.count);
    EXPECT_EQ(valid, c.valid) << what;
    EXPECT_EQ(HexUnits(out), HexUnits(String(c.units.begin(), c.units.end()))) << what;
  }
}

// Two pages, the second unreadable: text placed right before it shows any
// read past the terminating zero as a crash.
class GuardPage : public ::testing::Test {
 protected:
  void SetUp() override {
    PageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapping =
        mmap(nullptr, 2 * PageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    Mapping = static_cast<uint8_t*>(mapping);
    ASSERT_EQ(mprotect(Mapping + PageSize, PageSize, PROT_NONE), 0);
  }
  void TearDown() override {
    if (Mapping) munmap(Mapping, 2 * PageSize);
  }
  // The first byte of the unreadable page.
  uint8_t* PageEnd() const { return Mapping + PageSize; }

  size_t PageSize = 0;
  uint8_t* Mapping = nullptr;
};

TEST_F(GuardPage, Utf16ToUtf8ReadsNothingPastTheZero) {
  for (size_t length = 0; length <= 40; ++length) {
    // length units of 'a' and their zero, ending at the page end.
    char16_t* text = reinterpret_cast<char16_t*>(PageEnd()) - (length + 1);
    for (size_t i = 0; i < length; ++i) text[i] = (i % 3 == 2) ? u'\u00e9' : u'a';
    text[length] = 0;
    std::string expected;
    for (size_t i = 0; i < length; ++i) expected += (i % 3 == 2) ? "\xC3\xA9" : "a";
    for (size_t count : {kAll, length + 1, length + 8, length + 1000}) {
      std::string out;
      EXPECT_TRUE(Utf16ToUtf8(out, text, count));
      EXPECT_EQ(out, expected) << "length " << length << " count " << count;
    }
    EXPECT_EQ(Utf16ToUtf8(text), expected);
    // The whole text up to the page end, ended by its count.
    std::string out;
    EXPECT_TRUE(Utf16ToUtf8(out, text, length));
    EXPECT_EQ(out, expected);
  }
  // A high surrogate right before the zero must not look at what follows it.
  char16_t* pair = reinterpret_cast<char16_t*>(PageEnd()) - 2;
  pair[0] = 0xD83D;
  pair[1] = 0;
  EXPECT_EQ(Utf16ToUtf8(pair, 1000), "\xED\xA0\xBD");
  EXPECT_EQ(Utf16ToUtf8(pair + 1, 1000), "");
}

TEST_F(GuardPage, Utf8ToUtf16ReadsNothingPastTheZero) {
  for (size_t length = 0; length <= 40; ++length) {
    char* text = reinterpret_cast<char*>(PageEnd()) - (length + 1);
    for (size_t i = 0; i < length; ++i) text[i] = 'a';
    text[length] = 0;
    const String expected(length, u'a');
    for (size_t count : {kAll, length + 1, length + 8, length + 1000}) {
      String out;
      EXPECT_TRUE(Utf8ToUtf16(out, text, count));
      EXPECT_EQ(out, expected) << "length " << length << " count " << count;
    }
    String out;
    EXPECT_TRUE(Utf8ToUtf16(out, text, length));
    EXPECT_EQ(out, expected);
  }
  // Lead bytes whose continuation would lie past the zero or the count.
  const char* leads[] = {"\xC3", "\xE2\x82", "\xF0\x9F\x98"};
  for (const char* lead : leads) {
    const size_t length = strlen(lead);
    char* text = reinterpret_cast<char*>(PageEnd()) - (length + 1);
    memcpy(text, lead, length + 1);
    String out;
    EXPECT_FALSE(Utf8ToUtf16(out, text, 1000));
    EXPECT_EQ(out, String(length, u'\uFFFD'));
    text = reinterpret_cast<char*>(PageEnd()) - length;
    memcpy(text, lead, length);
    EXPECT_FALSE(Utf8ToUtf16(out, text, length));
    EXPECT_EQ(out, String(length, u'\uFFFD'));
  }
}

}  // namespace
