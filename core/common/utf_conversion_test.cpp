/*
 * Tests the conversions between UTF-16 and UTF-8 in both directions, for the exact output and for
 * the returned validity. Short cases are compared with bytes and units written out by hand, and
 * long or random valid texts with ICU's converters. Stray surrogates must survive a round trip,
 * while malformed UTF-8 must become U+FFFD and be reported. Texts laid against an unreadable page
 * turn a read that goes too far into a crash.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/utf_conversion.h"

namespace {

using Units = std::u16string;
using Bytes = std::string;

// As a count this means that only the first zero ends the text, so texts passed with it must be
// terminated.
constexpr size_t AllUnits = static_cast<size_t>(-1);

// The loop variable is unsigned because a negative char would be widened with its sign: 0xC3 would
// print as FFFFFFC3, cut to "FFF" by the buffer. Two digits, a space and the terminator fill the
// four chars. The output ends in a space, so messages append their next word directly.
std::string Hex(std::string_view bytes) {
  std::string text;
  char piece[4];
  for (unsigned char byte : bytes) {
    snprintf(piece, sizeof piece, "%02X ", byte);
    text += piece;
  }
  return text;
}

// Prints units, not characters, so U+1F600 shows as "D83D DE00 ".
std::string Hex(std::u16string_view units) {
  std::string text;
  char piece[6];
  for (char16_t unit : units) {
    snprintf(piece, sizeof piece, "%04X ", static_cast<unsigned>(unit));
    text += piece;
  }
  return text;
}

// ICU's converters serve as an independent reference for valid text.
Bytes IcuToUtf8(const Units& units) {
  // Three bytes per unit is the most UTF-8 needs, as a surrogate pair takes four bytes for two
  // units. If the text fills the buffer exactly, ICU reports the missing terminator as a warning
  // only, which U_SUCCESS accepts. Unpaired surrogates are an error to ICU, so callers pass
  // well-formed text.
  Bytes bytes(units.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(bytes.data(), static_cast<int32_t>(bytes.size()), &length, units.data(),
              static_cast<int32_t>(units.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

Units IcuToUtf16(const Bytes& bytes) {
  // One unit per byte is enough: ASCII gives one for one, and four bytes give a pair. As in the
  // other direction, malformed input fails the check below.
  Units units(bytes.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, bytes.data(),
                static_cast<int32_t>(bytes.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  units.resize(static_cast<size_t>(length));
  return units;
}

// Values from 0xD800 to 0xDFFF would be appended unchanged as lone surrogates, so callers keep
// them out where ICU reads the result.
void AppendCodePoint(Units& units, char32_t point) {
  if (point < 0x10000) {
    units += static_cast<char16_t>(point);
  } else {
    // For 0x1F600, subtracting 0x10000 leaves 0xF600, whose upper bits 0x3D give 0xD83D. The low
    // ten bits, 0x200, give 0xDE00; they need no subtraction, as 0x10000 has none of them set.
    units += static_cast<char16_t>(0xD800 | (point - 0x10000) >> 10);
    units += static_cast<char16_t>(0xDC00 | (point & 0x3FF));
  }
}

// Units and the bytes that stand for them, written out by hand.
struct Encoding {
  Units units;
  Bytes bytes;
};

// Holds the first and last code point of each UTF-8 length, with one more four-byte character. It
// starts at U+0001 because the texts are passed without a count, and a zero would end them.
const std::vector<Encoding>& Boundaries() {
  static const std::vector<Encoding> encodings = {
      {u"\u0001", "\x01"},
      {u"\u007F", "\x7F"},
      {u"\u0080", "\xC2\x80"},
      {u"\u07FF", "\xDF\xBF"},
      {u"\u0800", "\xE0\xA0\x80"},
      {u"\uFFFF", "\xEF\xBF\xBF"},
      {u"\U00010000", "\xF0\x90\x80\x80"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
  };
  return encodings;
}

TEST(Utf16ToUtf8, WritesEachLengthBoundaryByteForByte) {
  for (const auto& c : Boundaries()) {
    // The old content must be replaced, not appended to.
    std::string out = "stale";
    EXPECT_TRUE(Utf16ToUtf8(out, c.units.c_str()));
    EXPECT_EQ(out, c.bytes) << Hex(c.units);
  }
}

TEST(Utf8ToUtf16, ReadsEachLengthBoundaryBackAsValid) {
  for (const auto& c : Boundaries()) {
    String out = u"stale";
    EXPECT_TRUE(Utf8ToUtf16(out, c.bytes.c_str())) << Hex(c.bytes);
    EXPECT_EQ(out, c.units) << Hex(c.bytes);
  }
}

// Damaged UTF-16 is written as it stands, each stray surrogate as three bytes
// of its own value, and reads back unit for unit.
TEST(Utf16ToUtf8, KeepsStraySurrogatesAsThreeBytes) {
  // 0xD800 splits into the bit groups 0xD, 0x20 and 0, which give ED A0 80. In the last case the
  // first 0xD83D is followed by another high surrogate and stands alone, while the second one
  // pairs with 0xDE00.
  const Encoding cases[] = {
      {Units{0xD800}, "\xED\xA0\x80"},
      {Units{0xDBFF}, "\xED\xAF\xBF"},
      {Units{0xDC00}, "\xED\xB0\x80"},
      {Units{u'a', 0xD800, u'b'}, "\x61\xED\xA0\x80\x62"},
      {Units{0xDE00, 0xD83D}, "\xED\xB8\x80\xED\xA0\xBD"},
      {Units{0xD83D, 0xD83D, 0xDE00}, "\xED\xA0\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(Utf16ToUtf8(out, c.units.c_str()));
    EXPECT_EQ(out, c.bytes) << Hex(c.units);

    // The three-byte forms of surrogates count as valid on the way back; otherwise damaged text
    // could not make the round trip.
    String back;
    EXPECT_TRUE(Utf8ToUtf16(back, out.c_str())) << Hex(out);
    EXPECT_EQ(back, c.units) << Hex(out);
  }
}

struct Decoding {
  Bytes bytes;
  Units units;
  bool valid;
};

// How many U+FFFD appear depends on whether the sequence is complete. E0 80 AE has both
// continuation bytes but spells 0x2E, below 0x800, so the three bytes give one. In E2 82 41 the
// third byte continues nothing: E2 is replaced alone, then 82 as a stray continuation, and 41 is
// read as 'A'.
TEST(Utf8ToUtf16, ReplacesMalformedAndOverLongFormsAndReportsThem) {
  // The last case is a surrogate pair written as two three-byte forms. Each half decodes by
  // itself, to 0xD83D and 0xDE00, and together they equal U+1F600. Converting that back gives four
  // bytes, so valid input of this kind does not return byte for byte.
  const Decoding cases[] = {
      // Over-long forms: one U+FFFD for the whole sequence, never the value.
      {"\xC0\x80", u"\uFFFD", false},
      {"\xC0\xAF", u"\uFFFD", false},
      {"\xC0\xAE", u"\uFFFD", false},
      {"\xC1\xBF", u"\uFFFD", false},
      {"\xE0\x80\x80", u"\uFFFD", false},
      {"\xE0\x80\xAF", u"\uFFFD", false},
      {"\xE0\x9F\xBF", u"\uFFFD", false},
      {"\xF0\x80\x80\x80", u"\uFFFD", false},
      {"\xF0\x80\x80\xAF", u"\uFFFD", false},
      {"\xF0\x8F\xBF\xBF", u"\uFFFD", false},
      // Decoding goes on after them.
      {"\xC0\x80\x41", u"\uFFFDA", false},
      {"\x61\xC0\xAF\x62", u"a\uFFFDb", false},
      {"..\xE0\x80\xAE/", u"..\uFFFD/", false},
      // Beyond U+10FFFF: the four bytes give one U+FFFD.
      {"\xF4\x90\x80\x80", u"\uFFFD", false},
      {"\xF7\xBF\xBF\xBF", u"\uFFFD", false},
      // Cut short or out of place: one U+FFFD per byte.
      {"\xE2\x82", u"\uFFFD\uFFFD", false},
      {"\xE2\x82\x41", u"\uFFFD\uFFFDA", false},
      {"\xC2", u"\uFFFD", false},
      {"\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD", false},
      {"\xF0\x9F\x98\x41", u"\uFFFD\uFFFD\uFFFDA", false},
      {"\x80", u"\uFFFD", false},
      {"\xBF\x61", u"\uFFFDa", false},
      {"\xC3\xA9\xA9", u"\u00E9\uFFFD", false},
      {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"\xFE\xFF", u"\uFFFD\uFFFD", false},
      // Well-formed neighbours of the cases above.
      {"\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"\xC3\xA9", u"\u00E9", true},
      {"\xED\xA0\xBD\xED\xB8\x80", u"\U0001F600", true},
  };
  for (const auto& c : cases) {
    String out = u"stale";
    EXPECT_EQ(Utf8ToUtf16(out, c.bytes.c_str()), c.valid) << Hex(c.bytes);
    EXPECT_EQ(out, c.units) << Hex(c.bytes) << "gave " << Hex(out);
  }
}

// Every over-long form there is: none may decode to the character it spells,
// whatever the caller does with the result.
TEST(Utf8ToUtf16, NoOverLongFormYieldsItsValue) {
  // Returns a bool because the ASSERT macros need a function that returns void. The callers assert
  // the result, so the first wrong form ends the test instead of producing thousands of failures.
  auto expectReplaced = [](const Bytes& bytes) {
    String out;
    const bool valid = Utf8ToUtf16(out, bytes.data(), bytes.size());
    if (valid || out != u"\uFFFD") {
      ADD_FAILURE() << Hex(bytes) << "gave " << Hex(out);
      return false;
    }
    return true;
  };
  // C1 BF spells 0x7F, the largest value that fits in one byte; C2 80 is the first proper two-byte
  // form.
  for (unsigned lead = 0xC0; lead <= 0xC1; ++lead) {
    for (unsigned last = 0x80; last <= 0xBF; ++last) {
      ASSERT_TRUE(expectReplaced({char(lead), char(last)}));
    }
  }
  // E0 9F BF spells 0x7FF, which fits in two bytes; from E0 A0 80 on, three are needed.
  for (unsigned second = 0x80; second <= 0x9F; ++second) {
    for (unsigned last = 0x80; last <= 0xBF; ++last) {
      ASSERT_TRUE(expectReplaced({'\xE0', char(second), char(last)}));
    }
  }
  // F0 8F BF BF spells 0xFFFF, which fits in three bytes; F0 90 80 80 is the first that needs
  // four.
  for (unsigned second = 0x80; second <= 0x8F; ++second) {
    for (unsigned third = 0x80; third <= 0xBF; ++third) {
      for (unsigned last = 0x80; last <= 0xBF; ++last) {
        ASSERT_TRUE(expectReplaced({'\xF0', char(second), char(third), char(last)}));
      }
    }
  }
}

TEST(Utf8ToUtf16, StopsAtTheCountAndAtTheFirstZeroByte) {
  struct Case {
    Bytes bytes;
    size_t count;
    Units units;
    bool valid;
  };
  // Texts with a zero inside are built with an explicit length, as the constructor from a plain
  // literal would stop at that zero. In C3 00 A9 the zero ends the text, so C3 is cut short and A9
  // is not converted.
  const Case cases[] = {
      {"abc", 2, u"ab", true},
      {"abc", AllUnits, u"abc", true},
      {Bytes("ab\0cd", 5), 5, u"ab", true},
      {Bytes("ab\0cd", 5), AllUnits, u"ab", true},
      {Bytes("\xC3\0\xA9", 3), 3, u"\uFFFD", false},
      // A sequence that the count cuts is malformed, byte by byte.
      {"\xC3\xA9", 1, u"\uFFFD", false},
      {"\xF0\x9F\x98\x80", 3, u"\uFFFD\uFFFD\uFFFD", false},
      {"\xF0\x9F\x98\x80", 4, u"\U0001F600", true},
      {"abc", 0, u"", true},
  };
  for (const auto& c : cases) {
    String out = u"stale";
    EXPECT_EQ(Utf8ToUtf16(out, c.bytes.data(), c.count), c.valid) << Hex(c.bytes) << c.count;
    EXPECT_EQ(out, c.units) << Hex(c.bytes) << c.count;
  }
  String out = u"stale";
  // A zero count must return before the pointer is used, and still clear the output.
  EXPECT_TRUE(Utf8ToUtf16(out, nullptr, 0));
  EXPECT_EQ(out, u"");
}

TEST(Utf16ToUtf8, StopsAtTheCountAndAtTheFirstZeroUnit) {
  struct Case {
    Units units;
    size_t count;
    Bytes bytes;
  };
  // The count is in units, not characters, so a count of 1 splits U+1F600. A zero between two
  // surrogates likewise keeps them from pairing.
  const Case cases[] = {
      {u"abc", 2, "ab"},
      {u"abc", AllUnits, "abc"},
      {Units(u"ab\0cd", 5), 5, "ab"},
      {Units(u"ab\0cd", 5), AllUnits, "ab"},
      // A pair that the count cuts leaves a stray high surrogate.
      {u"\U0001F600", 1, "\xED\xA0\xBD"},
      {u"\U0001F600", 2, "\xF0\x9F\x98\x80"},
      {Units{0xD83D, 0, 0xDE00}, 3, "\xED\xA0\xBD"},
      {u"abc", 0, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_TRUE(Utf16ToUtf8(out, c.units.data(), c.count));
    EXPECT_EQ(out, c.bytes) << Hex(c.units) << c.count;
  }
  std::string out = "stale";
  EXPECT_TRUE(Utf16ToUtf8(out, nullptr, 0));
  EXPECT_EQ(out, "");
}

TEST(TextConversion, AZeroAnywhereWithinTheCountEndsTheText) {
  // 48 units span 96 bytes, so the zero falls in different 64-byte groups of the UTF-16 scan and
  // in different 16-byte blocks of the ASCII copy.
  constexpr size_t Count = 48;
  for (size_t zeroAt = 0; zeroAt < Count; ++zeroAt) {
    Units units(Count, u'a');
    units[zeroAt] = 0;
    std::string bytes;
    Utf16ToUtf8(bytes, units.data(), Count);
    EXPECT_EQ(bytes, std::string(zeroAt, 'a')) << zeroAt;

    // Each 0xC3 is followed by another lead byte or by the end, so it gives exactly one U+FFFD: a
    // zero at index 5 must leave five. This takes the malformed path, where the units above take
    // the ASCII copy.
    Bytes narrow(Count, '\xC3');
    narrow[zeroAt] = 0;
    String out;
    // Lead bytes that nothing continues: valid only when none is read.
    EXPECT_EQ(Utf8ToUtf16(out, narrow.data(), Count), zeroAt == 0) << zeroAt;
    EXPECT_EQ(out, Units(zeroAt, 0xFFFD)) << zeroAt;
  }
}

TEST(TextConversion, ConvenienceFormsReadTheWholeView) {
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(u"h\u00E9\U0001F600")), "h\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToUtf16(std::string_view("h\xC3\xA9\xF0\x9F\x98\x80")), u"h\u00E9\U0001F600");
  // A default view has a null pointer and size zero, so this also covers the null case.
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view()), "");
  EXPECT_EQ(Utf8ToUtf16(std::string_view()), u"");
  // These forms return only the text, so malformed input shows itself by U+FFFD alone.
  EXPECT_EQ(Utf8ToUtf16(std::string_view("\xC0\x80")), u"\uFFFD");
}

TEST(TextConversion, ConvenienceFormsTakeAPointerAndACount) {
  const char16_t units[] = u"h\u00E9\U0001F600";
  const char bytes[] = "h\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(Utf16ToUtf8(units), bytes);
  // As a size_t, -1 is all ones, which means up to the terminating zero.
  EXPECT_EQ(Utf16ToUtf8(units, -1), bytes);
  EXPECT_EQ(Utf16ToUtf8(units, 2), "h\xC3\xA9");
  EXPECT_EQ(Utf16ToUtf8(nullptr, 0), "");
  EXPECT_EQ(Utf8ToUtf16(bytes), units);
  EXPECT_EQ(Utf8ToUtf16(bytes, -1), units);
  EXPECT_EQ(Utf8ToUtf16(bytes, 3), u"h\u00E9");
  EXPECT_EQ(Utf8ToUtf16(nullptr, 0), u"");
}

// A readable page followed by one that is not: text placed at the end of the
// first shows whether a conversion reads past its terminating zero.
class GuardedPage {
 public:
  // A constructor cannot use the ASSERT macros, so failures are recorded here and tests check
  // Ready() before they touch the page.
  GuardedPage() : Size(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* pages =
        mmap(nullptr, 2 * Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      ADD_FAILURE() << "mmap: " << std::strerror(errno);
      return;
    }
    // Set before the protection changes, so that the destructor unmaps both pages even if mprotect
    // fails.
    Pages = static_cast<char*>(pages);
    if (mprotect(Pages + Size, Size, PROT_NONE) != 0) {
      ADD_FAILURE() << "mprotect: " << std::strerror(errno);
    }
  }
  ~GuardedPage() {
    if (Pages) {
      munmap(Pages, 2 * Size);
    }
  }
  // A copy would unmap the same pages a second time.
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  bool Ready() const { return Pages != nullptr; }
  // The first byte that may not be read.
  char* End() const { return Pages + Size; }

 private:
  size_t Size;
  char* Pages = nullptr;
};

// Each prefix of pattern, placed so that its zero lies in each of the last 64
// bytes before the guard page (so the text starts at every alignment the type
// allows) with no zero after it, converts with the count all ones, one past
// the text, up to the page end and far beyond, exactly as the prefix alone
// converts in ordinary memory.
template <typename Unit, typename Out>
void ExpectNoReadPastTheZero(std::basic_string_view<Unit> pattern,
                             bool (*convert)(Out&, const Unit*, size_t)) {
  // 64 bytes is the group size of the vector scan for the zero, so the zero lands on every
  // position within a group.
  constexpr size_t ZeroOffsets = 64 / sizeof(Unit);
  GuardedPage page;
  ASSERT_TRUE(page.Ready());
  auto* end = reinterpret_cast<Unit*>(page.End());
  for (size_t zeroFromEnd = 1; zeroFromEnd <= ZeroOffsets; ++zeroFromEnd) {
    Unit* zero = end - zeroFromEnd;
    for (size_t length = 0; length <= pattern.size(); ++length) {
      // The expected result comes from the exact length, with no zero involved. It may be invalid:
      // a five-byte prefix of the UTF-8 pattern ends in a lone C3, and the guarded copy must then
      // report the same.
      const std::basic_string<Unit> prefix(pattern.substr(0, length));
      Out expected;
      const bool expectedValid = convert(expected, prefix.data(), prefix.size());
      Unit* text = zero - length;
      std::copy(prefix.begin(), prefix.end(), text);
      *zero = 0;
      // A new anonymous mapping is filled with zeros. Without this fill, a scan that missed the
      // terminator would stop at the next zero instead of running into the guard page.
      std::fill(zero + 1, end, static_cast<Unit>('x'));
      for (size_t count : {AllUnits, length + 1, length + zeroFromEnd, length + 4096}) {
        Out out;
        EXPECT_EQ(convert(out, text, count), expectedValid);
        ASSERT_EQ(out, expected) << "length " << length << ", zero " << zeroFromEnd
                                 << " units before the page end, count " << count;
      }
    }
  }
}

TEST(Utf16ToUtf8, ReadsNothingPastTheZeroBeforeAnUnreadablePage) {
  Units pattern;
  // Each piece has 11 units, so the pattern grows to 77, which with its zero offset fits easily
  // before the end of the page.
  while (pattern.size() < 70) {
    pattern += u"abcd\u00E9fgh\u65E5\U0001F600";
  }
  // The conversion is overloaded. Naming both template arguments fixes the type of the function
  // parameter, and that selects the overload with an output, a pointer and a count.
  ExpectNoReadPastTheZero<char16_t, std::string>(pattern, &Utf16ToUtf8);
}

TEST(Utf8ToUtf16, ReadsNothingPastTheZeroBeforeAnUnreadablePage) {
  Bytes pattern;
  while (pattern.size() < 140) {
    // The literal is split because a hex escape takes every hex digit that follows: \xA9 directly
    // before "fgh" would swallow the 'f'.
    pattern +=
        "abcd\xC3\xA9"
        "fgh\xE6\x97\xA5\xF0\x9F\x98\x80";
  }
  ExpectNoReadPastTheZero<char, String>(pattern, &Utf8ToUtf16);
}

// A count that ends at the page end, with no zero at all, is read up to there.
TEST(TextConversion, ACountEndingAtAnUnreadablePageIsReadWhole) {
  GuardedPage page;
  ASSERT_TRUE(page.Ready());
  // Starts at 1, as a zero count returns without reading. Because the end is fixed, each length
  // also moves the start, and only the count can stop the scan. Both halves of the loop write to
  // the same memory, so each fills it anew.
  for (size_t length = 1; length <= 140; ++length) {
    auto* units = reinterpret_cast<char16_t*>(page.End()) - length;
    std::fill(units, units + length, u'b');
    std::string bytes;
    Utf16ToUtf8(bytes, units, length);
    EXPECT_EQ(bytes, Bytes(length, 'b')) << length;

    char* narrow = page.End() - length;
    std::memset(narrow, 'c', length);
    String out;
    EXPECT_TRUE(Utf8ToUtf16(out, narrow, length));
    EXPECT_EQ(out, Units(length, u'c')) << length;
  }
}

// Every Unicode scalar value in one text, against ICU's bytes, and back.
TEST(TextConversion, EveryCodePointRoundTripsAndMatchesIcu) {
  Units units;
  // Zero is left out because it would end the text. Surrogates are left out because ICU rejects
  // them when unpaired, and a high one next to a low one would merge into a pair.
  for (char32_t point = 1; point <= 0x10FFFF; ++point) {
    if (point < 0xD800 || point > 0xDFFF) {
      AppendCodePoint(units, point);
    }
  }
  std::string bytes;
  ASSERT_TRUE(Utf16ToUtf8(bytes, units.data(), units.size()));
  ASSERT_EQ(bytes, IcuToUtf8(units));

  String back;
  ASSERT_TRUE(Utf8ToUtf16(back, bytes.data(), bytes.size()));
  ASSERT_TRUE(back == units);
}

TEST(TextConversion, EverySingleUnitRoundTrips) {
  // The counter is wider than a unit: a char16_t would wrap from 0xFFFF to 0 and the loop would
  // never end. Surrogates are included here, since no ICU result is needed.
  for (char32_t unit = 1; unit <= 0xFFFF; ++unit) {
    const Units units(1, static_cast<char16_t>(unit));
    std::string bytes;
    ASSERT_TRUE(Utf16ToUtf8(bytes, units.c_str()));
    String back;
    ASSERT_TRUE(Utf8ToUtf16(back, bytes.c_str())) << Hex(units);
    ASSERT_EQ(back, units) << Hex(bytes);
  }
}

// Non-ASCII characters at every offset from the block-wise ASCII copies.
TEST(TextConversion, MixedTextsMatchIcuAtEveryAlignment) {
  // Covers UTF-8 lengths of two, three and four bytes, and U+FFFD itself, which must be valid when
  // the input really spells it.
  const char32_t others[] = {0xE9, 0x7FF, 0x800, 0x65E5, 0xFFFD, 0x1F600, 0x10FFFF};
  // The fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 400; ++round) {
    Units units;
    const int pieces = 1 + static_cast<int>(random() % 12);
    for (int piece = 0; piece < pieces; ++piece) {
      // Runs of 0 to 39 characters end before, on and after the edges of the 8-unit and 16-byte
      // blocks; an empty run puts two non-ASCII characters side by side.
      const int asciiRun = static_cast<int>(random() % 40);
      for (int i = 0; i < asciiRun; ++i) {
        // Yields 0x20 to 0x7E, so never a zero that would cut the text short.
        units += static_cast<char16_t>(u' ' + random() % 95);
      }
      AppendCodePoint(units, others[random() % std::size(others)]);
    }
    const Bytes expected = IcuToUtf8(units);
    std::string bytes;
    ASSERT_TRUE(Utf16ToUtf8(bytes, units.data(), units.size()));
    ASSERT_EQ(bytes, expected) << Hex(units);
    String back;
    ASSERT_TRUE(Utf8ToUtf16(back, bytes.data(), bytes.size()));
    ASSERT_EQ(back, IcuToUtf16(expected)) << Hex(bytes);
  }
}

}  // namespace
