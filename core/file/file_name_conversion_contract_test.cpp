// File names between UTF-16 and native bytes, as the header promises them:
// every native name survives the trip byte for byte, every accepted UTF-16
// name comes back unchanged, and ICU's failures are conversion failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file/file_name_conversion.h"
#include "file/file_name_conversion_testing.h"

namespace {

using FileTesting::IsFileNameConverterOpen;
using FileTesting::OpenFileNameConverter;
using FileTesting::ResetFileNameConverter;

// The bytes are read as unsigned char: a negative char would be widened to eight digits and cut
// off by the buffer. Four chars hold two digits, the space and the terminator.
std::string HexBytes(const std::string& bytes) {
  std::string text;
  for (const unsigned char byte : bytes) {
    char piece[4];
    std::snprintf(piece, sizeof piece, "%02X ", byte);
    text += piece;
  }
  return text;
}

// Six chars hold four digits, the space and the terminator.
std::string HexUnits(const std::u16string& units) {
  std::string text;
  for (const char16_t unit : units) {
    char piece[6];
    std::snprintf(piece, sizeof piece, "%04X ", static_cast<unsigned>(unit));
    text += piece;
  }
  return text;
}

// Keeps a refused name apart from an empty one in failure messages, as the latter prints nothing.
std::string Show(const std::optional<std::string>& bytes) {
  return bytes ? HexBytes(*bytes) : "nullopt";
}

// Each test starts with the charset's converter closed and leaves ICU's
// default behind, as the library uses it.
class FileNameConversionContract : public ::testing::Test {
 protected:
  // Charset() is virtual, and SetUp runs on the finished object, so a derived fixture chooses its
  // charset by overriding that alone.
  void SetUp() override { ResetFileNameConverter(Charset()); }
  void TearDown() override { ResetFileNameConverter(nullptr); }
  virtual const char* Charset() const { return "UTF-8"; }
};

// In this charset no byte is undecodable, which leaves private units nothing to stand for.
class FileNameConversionContractLatin1 : public FileNameConversionContract {
 protected:
  const char* Charset() const override { return "ISO-8859-1"; }
};

// Checks both directions against fixed values, since a round trip alone would also pass if the two
// conversions shared a mistake.
TEST_F(FileNameConversionContract, RoundTripTableInUtf8) {
  struct Case {
    const char* Name;
    std::string Native;
    std::u16string Units;
  };
  // An undecodable byte becomes 0xF800 plus its value, so FF is U+F8FF and 80 is U+F880. Literals
  // such as "a\xFF" "b" are split because a hex escape takes in all hex digits that follow, and
  // the b would become part of it.
  const Case cases[] = {
      {"ASCII", "plain name.txt", u"plain name.txt"},
      {"two-byte character", "caf\xC3\xA9", u"caf\u00E9"},
      {"three-byte character", "\xE4\xB8\xAD", u"\u4E2D"},
      {"four-byte character", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"undecodable byte between letters", "a\xFF" "b", u"a\uF8FFb"},
      {"lone continuation byte", "\x80", u"\uF880"},
      {"truncated sequence at the end", "x\xC3", u"x\uF8C3"},
      {"truncated sequence before a letter", "\xC3" "A", u"\uF8C3A"},
      {"overlong encoding", "\xC0\xAF", u"\uF8C0\uF8AF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uF8ED\uF8A0\uF880"},
      {"above the last code point", "\xF4\x90\x80\x80", u"\uF8F4\uF890\uF880\uF880"},
      {"byte FE", "\xFE", u"\uF8FE"},
      // A real character of the private range is spelled byte by byte, so
      // that no unit of the range is ambiguous.
      {"real U+F880", "\xEF\xA2\x80", u"\uF8EF\uF8A2\uF880"},
      {"real U+F8FF", "n\xEF\xA3\xBF", u"n\uF8EF\uF8A3\uF8BF"},
      // Its neighbours outside the range are ordinary characters.
      {"real U+F87F", "\xEF\xA1\xBF", u"\uF87F"},
      {"real U+F900", "\xEF\xA4\x80", u"\uF900"},
      {"mixed", "d\xC3\xA9j\xE0 vu", u"d\u00E9j\uF8E0 vu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::u16string units = FileNameFromNative(c.Native.c_str());
    EXPECT_EQ(units, c.Units) << HexUnits(units);
    // Encodes the expected units and not the decoded ones, so a decoding failure does not disturb
    // this check.
    const std::optional<std::string> native = FileNameToNative(c.Units.c_str());
    EXPECT_EQ(native, std::optional<std::string>(c.Native)) << Show(native);
  }
}

// Covers encoding alone, where a name can be refused. Refusal is nullopt, which differs from the
// empty string that an empty name gives.
TEST_F(FileNameConversionContract, PrivateUnitsAndSurrogatesOnTheWayOut) {
  struct Case {
    const char* Name;
    std::u16string Units;
    std::optional<std::string> Native;
  };
  const Case cases[] = {
      // Private units whose bytes decode into something else.
      {"units that spell e-acute", u"\uF8C3\uF8A9", std::nullopt},
      // EF A2 80 decodes into the real U+F880, which decoding spells the
      // same way: accepted.
      {"units that spell a real U+F880", u"\uF8EF\uF8A2\uF880x", "\xEF\xA2\x80x"},
      // C1 81 (an overlong "A") does not decode, so it spells itself.
      {"units that spell an ASCII letter", u"\uF8C1\uF881", "\xC1\x81"},
      {"units of a truncated sequence", u"\uF8EF\uF8A2", "\xEF\xA2"},
      {"unpaired high surrogate", u"a\xD800", std::nullopt},
      {"unpaired low surrogate", u"\xDC00" "b", std::nullopt},
      {"surrogates in the wrong order", u"\xDE00\xD83D", std::nullopt},
      {"empty name", u"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::optional<std::string> native = FileNameToNative(c.Units.c_str());
    EXPECT_EQ(native, c.Native) << Show(native);
  }
  // Null is treated as the empty name in both directions. Decoding has no separate failure value,
  // so an empty result for an empty name is the normal answer.
  EXPECT_EQ(FileNameToNative(nullptr), std::optional<std::string>(""));
  EXPECT_EQ(FileNameFromNative(nullptr), u"");
  EXPECT_EQ(FileNameFromNative(""), u"");
}

// Runs through the 255 names of one byte and the 65,025 of two. Zero is left out because it ends a
// name.
TEST_F(FileNameConversionContract, EveryShortNativeNameComesBackByteForByte) {
  std::vector<std::string> names;
  for (int first = 1; first < 256; ++first) {
    names.push_back(std::string(1, static_cast<char>(first)));
    for (int second = 1; second < 256; ++second) {
      names.push_back({static_cast<char>(first), static_cast<char>(second)});
    }
  }
  // Three-byte names with a high first byte and a continuation byte second. The third is an ASCII
  // letter that cuts a sequence short, the lowest or highest continuation byte, or C0, the first
  // value past them.
  for (int first = 0x80; first < 256; ++first) {
    for (int second = 0x80; second < 0xC0; ++second) {
      for (const int third : {0x41, 0x80, 0xBF, 0xC0}) {
        names.push_back(
            {static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)});
      }
    }
  }
  int failures = 0;
  for (const std::string& name : names) {
    const std::u16string units = FileNameFromNative(name.c_str());
    const std::optional<std::string> back = FileNameToNative(units.c_str());
    // The names are not empty, so empty units mean that decoding failed.
    if (units.empty() || back != name) {
      ADD_FAILURE() << HexBytes(name) << "-> " << HexUnits(units) << "-> " << Show(back);
      // Ten reports are enough to show a pattern; a general fault would otherwise print tens of
      // thousands.
      if (++failures == 10) {
        return;
      }
    }
  }
}

// Tries the 65,535 single units and the 16,384 pairs of private units. It does not say which names
// must be accepted, only that an accepted one decodes to itself.
TEST_F(FileNameConversionContract, EveryAcceptedNameComesBackUnchanged) {
  std::vector<std::u16string> names;
  for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
    names.push_back(std::u16string(1, static_cast<char16_t>(unit)));
  }
  // Pairs matter because two private units may give bytes that join into one character, as C3 and
  // A9 do. Such a name has to be refused, or it would come back as U+00E9.
  for (char16_t first = 0xF880; first <= 0xF8FF; ++first) {
    for (char16_t second = 0xF880; second <= 0xF8FF; ++second) {
      names.push_back({first, second});
    }
  }
  int failures = 0;
  for (const std::u16string& name : names) {
    const std::optional<std::string> native = FileNameToNative(name.c_str());
    // A refusal is a permitted answer here, for example for a lone surrogate.
    if (!native) {
      continue;
    }
    const std::u16string back = FileNameFromNative(native->c_str());
    if (native->empty() || back != name) {
      ADD_FAILURE() << HexUnits(name) << "-> " << Show(native) << "-> " << HexUnits(back);
      if (++failures == 10) {
        return;
      }
    }
  }
}

TEST_F(FileNameConversionContract, AnAsciiNameNeedsNoConverterUntilOneIsNeeded) {
  // The checks below mean something only if the converter starts out closed.
  ASSERT_FALSE(IsFileNameConverterOpen());
  EXPECT_EQ(FileNameToNative(u"settings.config"), std::optional<std::string>("settings.config"));
  EXPECT_FALSE(IsFileNameConverterOpen());
  EXPECT_EQ(FileNameToNative(u"caf\u00E9"), std::optional<std::string>("caf\xC3\xA9"));
  EXPECT_TRUE(IsFileNameConverterOpen());
  // With the converter open, ASCII gives the same bytes.
  EXPECT_EQ(FileNameToNative(u"settings.config"), std::optional<std::string>("settings.config"));
}

// The names to encode contain a character outside ASCII, so they cannot take the path that avoids
// the converter. Decoding has no such path, which is why even "abc" gives an empty name.
TEST_F(FileNameConversionContract, AConverterThatCannotOpenFailsTheConversionsOnly) {
  ResetFileNameConverter("no-such-charset-for-file-names");
  EXPECT_FALSE(OpenFileNameConverter());
  EXPECT_EQ(FileNameToNative(u"caf\u00E9"), std::nullopt);
  EXPECT_EQ(FileNameToNative(u"\uF8FF"), std::nullopt);
  EXPECT_EQ(FileNameFromNative("caf\xC3\xA9"), u"");
  EXPECT_EQ(FileNameFromNative("abc"), u"");
  // The failed attempts must not leave the converter marked as open.
  EXPECT_FALSE(IsFileNameConverterOpen());
  // A charset that opens serves again.
  ResetFileNameConverter("UTF-8");
  EXPECT_EQ(FileNameFromNative("caf\xC3\xA9"), u"caf\u00E9");
}

// The fixture leaves the converter closed, so the threads compete to open it. Adding t to i makes
// neighbouring threads start with different kinds of name, one that can do without the converter
// and one that needs it.
TEST_F(FileNameConversionContract, ConversionsOnManyThreadsWhileTheConverterOpens) {
  std::vector<std::thread> threads;
  // One slot for each thread, sized before they start, so the counts need no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 300; ++i) {
        const bool ascii = (i + t) % 2 == 0;
        const std::u16string name = ascii ? u"ascii-name" : u"n\u00E9\uF8FF";
        const std::string native = ascii ? "ascii-name" : "n\xC3\xA9\xFF";
        // A refused name is nullopt, which compares unequal to the string and so counts as a
        // failure.
        if (FileNameToNative(name.c_str()) != native ||
            FileNameFromNative(native.c_str()) != name) {
          ++failures[t];
        }
      }
    });
  }
  // The counts may be read only after the joins.
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
  }
}

// FF decodes to U+00FF here, so a name with U+F8FF would come back as another name and is refused.
// U+4E2D and U+20AC are refused for a different reason: the charset lacks them.
TEST_F(FileNameConversionContractLatin1, EveryByteDecodesSoPrivateUnitsAreRefused) {
  EXPECT_EQ(FileNameToNative(u"caf\u00E9"), std::optional<std::string>("caf\xE9"));
  EXPECT_EQ(FileNameFromNative("\xFF\x80"), u"\u00FF\u0080");
  EXPECT_EQ(FileNameToNative(u"\u4E2D"), std::nullopt);
  EXPECT_EQ(FileNameToNative(u"a\u20ACb"), std::nullopt);
  EXPECT_EQ(FileNameToNative(u"\uF8FF"), std::nullopt);
  EXPECT_EQ(FileNameToNative(u"plain"), std::optional<std::string>("plain"));
}

}  // namespace
