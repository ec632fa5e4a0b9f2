// File names between UTF-16 and native bytes, over ICU converters chosen
// through the test seam.
#include "file/file_name_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file/file_name_conversion_testing.h"

namespace {

using FileTesting::IsFileNameConverterOpen;
using FileTesting::OpenFileNameConverter;
using FileTesting::ResetFileNameConverter;

std::string Hex(const std::string& bytes) {
  std::string text;
  for (unsigned char byte : bytes) {
    constexpr char digits[] = "0123456789ABCDEF";
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
    text += ' ';
  }
  return text;
}

std::string Hex(const String& units) {
  std::string text;
  for (char16_t unit : units) {
    constexpr char digits[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4) {
      text += digits[(unit >> shift) & 0xF];
    }
    text += ' ';
  }
  return text;
}

// Every name comes back from encoding its decoding byte for byte.
void ExpectNativeNamesComeBack(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const String units = FileNameFromNative(name.c_str());
    const std::optional<std::string> back = FileNameToNative(units.c_str());
    if (back != name) {
      ADD_FAILURE() << Hex(name) << "-> " << Hex(units) << "-> "
                    << (back.has_value() ? Hex(*back) : std::string("refused"));
      return;
    }
  }
}

// Draws 20,000 names of up to maxLength units from alphabet; every one that
// encoding accepts comes back from decoding unchanged. Gives how many were
// accepted.
int ExpectAcceptedNamesComeBack(std::u16string_view alphabet, uint32_t seed, size_t maxLength) {
  std::mt19937 random(seed);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    String name(1 + random() % maxLength, u'a');
    for (char16_t& unit : name) {
      unit = alphabet[random() % alphabet.size()];
    }
    const std::optional<std::string> native = FileNameToNative(name.c_str());
    if (native.has_value()) {
      ++accepted;
      const String back = FileNameFromNative(native->c_str());
      if (back != name) {
        ADD_FAILURE() << Hex(name) << "-> " << Hex(*native) << "-> " << Hex(back);
        return accepted;
      }
    }
  }
  return accepted;
}

// Each test starts with the named charset's converter not yet open and
// leaves ICU's default behind, as the library has it.
class FileNameConversion : public ::testing::Test {
 protected:
  void SetUp() override { ResetFileNameConverter(Charset()); }
  void TearDown() override { ResetFileNameConverter(nullptr); }
  virtual const char* Charset() const { return "UTF-8"; }
};

class FileNameConversionLatin1 : public FileNameConversion {
 protected:
  const char* Charset() const override { return "ISO-8859-1"; }
};

struct RoundTrip {
  const char* What;
  std::string Native;
  String Units;
};

const RoundTrip Utf8RoundTrips[] = {
    {"ASCII", "report.txt", u"report.txt"},
    {"a letter of two bytes", "caf\xC3\xA9", u"caf\u00E9"},
    {"a byte that starts nothing", "a\xFF"
                                   "b",
     u"a\uF8FFb"},
    {"a lone continuation byte", "\x80", u"\uF880"},
    {"a sequence cut short at the end", "x\xE2\x82", u"x\uF8E2\uF882"},
    {"a sequence cut short by ASCII", "\xE2\x82"
                                      "a",
     u"\uF8E2\uF882a"},
    {"an over-long slash of two bytes", "\xC0\xAF", u"\uF8C0\uF8AF"},
    {"an over-long slash of three bytes", "\xE0\x80\xAF", u"\uF8E0\uF880\uF8AF"},
    {"an encoded surrogate", "\xED\xA0\x80", u"\uF8ED\uF8A0\uF880"},
    {"a form beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uF8F4\uF890\uF880\uF880"},
    {"a real U+F880", "\xEF\xA2\x80", u"\uF8EF\uF8A2\uF880"},
    {"a real U+F8FF between letters", "a\xEF\xA3\xBF"
                                      "b",
     u"a\uF8EF\uF8A3\uF8BFb"},
    {"a real U+F87F, below the range", "\xEF\xA1\xBF", u"\uF87F"},
    {"a real U+F900, above the range", "\xEF\xA4\x80", u"\uF900"},
    {"a real private character next to a bad byte", "\xEF\xA2\x80\xFF",
     u"\uF8EF\uF8A2\uF880\uF8FF"},
    {"a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"a byte-order mark", "\xEF\xBB\xBF"
                          "a",
     u"\uFEFFa"},
};

TEST_F(FileNameConversion, Utf8NamesRoundTripByteForByte) {
  for (const RoundTrip& c : Utf8RoundTrips) {
    EXPECT_EQ(Hex(FileNameFromNative(c.Native.c_str())), Hex(c.Units)) << c.What;
    const std::optional<std::string> native = FileNameToNative(c.Units.c_str());
    ASSERT_TRUE(native.has_value()) << c.What;
    EXPECT_EQ(Hex(*native), Hex(c.Native)) << c.What;
  }
}

TEST_F(FileNameConversion, PrivateUnitsThatSpellOtherCharactersAreRefused) {
  const String refused[] = {
      u"\uF8C3\uF8A9",                // C3 A9 is "é"
      u"x\uF8E2\uF882\uF8AC",         // E2 82 AC is the euro sign
      u"\uF8F0\uF89F\uF898\uF880",    // F0 9F 98 80 is an emoji
  };
  for (const String& name : refused) {
    EXPECT_FALSE(FileNameToNative(name.c_str()).has_value()) << Hex(name);
  }
  // Bytes that stay undecodable next to their neighbours are accepted.
  EXPECT_EQ(FileNameToNative(u"\uF8EF\uF8A2a"), std::optional<std::string>("\xEF\xA2"
                                                                           "a"));
}

TEST_F(FileNameConversion, UnpairedSurrogatesCannotBeExpressed) {
  for (const String& name : {String(u"a\xD800"), String(u"\xDC00"
                                                         "b"),
                             String(u"\xDE00\xD83D")}) {
    EXPECT_FALSE(FileNameToNative(name.c_str()).has_value()) << Hex(name);
  }
}

TEST_F(FileNameConversion, EmptyNameIsEmptyAndNotAFailure) {
  EXPECT_EQ(FileNameToNative(u""), std::optional<std::string>(""));
  EXPECT_EQ(FileNameToNative(nullptr), std::optional<std::string>(""));
  EXPECT_EQ(FileNameFromNative(""), u"");
  EXPECT_EQ(FileNameFromNative(nullptr), u"");
}

TEST_F(FileNameConversionLatin1, CharacterOutsideTheCharsetCannotBeExpressed) {
  EXPECT_FALSE(FileNameToNative(u"\u4E2D").has_value());
  EXPECT_FALSE(FileNameToNative(u"ab\u4E2D").has_value());
  EXPECT_EQ(FileNameToNative(u"caf\u00E9"), std::optional<std::string>("caf\xE9"));
  EXPECT_EQ(FileNameFromNative("caf\xE9"), u"caf\u00E9");
}

// Characters that Unicode calls ignorable but the charset lacks must not
// vanish: "\uFEFFa" would then open "a".
TEST_F(FileNameConversionLatin1, IgnorableCharactersOutsideTheCharsetCannotBeExpressed) {
  const String refused[] = {u"\uFEFFa", u"a\u200Bb", u"ab\u2060", u"a\uFE0F", u"x\U000E0001"};
  for (const String& name : refused) {
    EXPECT_FALSE(FileNameToNative(name.c_str()).has_value()) << Hex(name);
  }
  // The soft hyphen is in the charset and stays.
  EXPECT_EQ(FileNameToNative(u"a\u00ADb"), std::optional<std::string>("a\xAD"
                                                                       "b"));
}

TEST_F(FileNameConversionLatin1, PrivateUnitsAreRefusedWhereEveryByteDecodes) {
  // 0xFF is "ÿ" here, so U+F8FF would come back as another name.
  EXPECT_FALSE(FileNameToNative(u"a\uF8FF").has_value());
  EXPECT_EQ(FileNameFromNative("a\xFF"), u"a\u00FF");
}

// Every byte string of one and two bytes, and many longer ones drawn from
// the bytes that matter to UTF-8, come back unchanged.
TEST_F(FileNameConversion, EveryNativeNameComesBackUnchanged) {
  std::vector<std::string> names;
  for (int first = 1; first < 256; ++first) {
    names.push_back(std::string(1, static_cast<char>(first)));
    for (int second = 1; second < 256; ++second) {
      names.push_back({static_cast<char>(first), static_cast<char>(second)});
    }
  }
  const std::array<char, 14> alphabet = {'a',    '\x80', '\xA2', '\xA3', '\xBF', '\xC3', '\xA9',
                                         '\xE2', '\xEF', '\xF0', '\x9F', '\xED', '\xFF', '\xC0'};
  std::mt19937 random(9);
  for (int i = 0; i < 20000; ++i) {
    std::string name(1 + random() % 9, 'a');
    for (char& byte : name) {
      byte = alphabet[random() % alphabet.size()];
    }
    names.push_back(name);
  }
  ExpectNativeNamesComeBack(names);
}

// Whatever name encoding accepts, decoding gives back.
TEST_F(FileNameConversion, EveryAcceptedNameComesBackUnchanged) {
  const std::array<char16_t, 12> alphabet = {u'a',    u'\u00E9', u'\uF880', u'\uF8A2',
                                             u'\uF8A3', u'\uF8BF', u'\uF8C3', u'\uF8A9',
                                             u'\uF8EF', u'\uF8FF', u'\uF8E2', u'\uF882'};
  const int accepted =
      ExpectAcceptedNamesComeBack(std::u16string_view(alphabet.data(), alphabet.size()), 41, 6);
  EXPECT_GT(accepted, 1000);  // the check above ran on many names
}

// In the legacy multibyte charsets some byte groups decode to a character
// that the charset encodes as other bytes, or not at all.
class FileNameConversionLegacy : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ResetFileNameConverter(GetParam()); }
  void TearDown() override { ResetFileNameConverter(nullptr); }
};

struct LegacyRoundTrip {
  const char* Charset;
  const char* What;
  std::string Native;
  String Units;
};

const LegacyRoundTrip LegacyRoundTrips[] = {
    {"Shift_JIS", "ED 82, U+58B2 that encodes as FA 9E", "a\xED\x82", u"a\uF8ED\uF882"},
    {"Shift_JIS", "FA 9E, the encoding of U+58B2", "\xFA\x9E", u"\u58B2"},
    {"Shift_JIS", "EE 50, U+7489 that encodes as FB 6C", "\xEE\x50", u"\uF8EEP"},
    {"Big5", "F9 FD, U+256F that encodes as A2 A3",
     "\xF9\xFD"
     "b",
     u"\uF8F9\uF8FDb"},
    {"EUC-JP", "8E E2, U+00AC that does not encode", "2\x8E\xE2", u"2\uF88E\uF8E2"},
};

TEST_F(FileNameConversion, GroupsThatEncodeToOtherBytesAreSpelledByteForByte) {
  for (const LegacyRoundTrip& c : LegacyRoundTrips) {
    ResetFileNameConverter(c.Charset);
    EXPECT_EQ(Hex(FileNameFromNative(c.Native.c_str())), Hex(c.Units))
        << c.Charset << ": " << c.What;
    const std::optional<std::string> native = FileNameToNative(c.Units.c_str());
    ASSERT_TRUE(native.has_value()) << c.Charset << ": " << c.What;
    EXPECT_EQ(Hex(*native), Hex(c.Native)) << c.Charset << ": " << c.What;
  }
}

// Short random byte strings, drawn from every byte but zero, come back
// unchanged.
TEST_P(FileNameConversionLegacy, EveryNativeNameComesBackUnchanged) {
  std::mt19937 random(17);
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) {
    std::string name(1 + random() % 6, 'a');
    for (char& byte : name) {
      byte = static_cast<char>(1 + random() % 255);
    }
    names.push_back(name);
  }
  ExpectNativeNamesComeBack(names);
}

// Names of characters from the charset's own repertoire, ASCII and private
// units: whatever encoding accepts, decoding gives back.
TEST_P(FileNameConversionLegacy, EveryAcceptedNameComesBackUnchanged) {
  String alphabet = u"a@P\\|~";
  std::mt19937 random(23);
  for (int i = 0; i < 64; ++i) {
    const std::string bytes = {static_cast<char>(0x80 + random() % 128),
                               static_cast<char>(0x40 + random() % 192)};
    for (char16_t unit : FileNameFromNative(bytes.c_str())) {
      if (unit < 0xF880 || unit > 0xF8FF) {
        alphabet += unit;
      }
    }
  }
  for (int byte = 0x80; byte < 0x100; byte += 7) {
    alphabet += static_cast<char16_t>(0xF800 + byte);
  }
  EXPECT_GT(ExpectAcceptedNamesComeBack(alphabet, 29, 5), 1000);  // the check ran on many names
}

INSTANTIATE_TEST_SUITE_P(Charsets, FileNameConversionLegacy,
                         ::testing::Values("UTF-8", "ISO-8859-1", "Shift_JIS", "Big5", "EUC-JP",
                                           "GB18030"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != 0; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) {
                               name += *c;
                             }
                           }
                           return name;
                         });

TEST_F(FileNameConversion, AsciiNameNeedsNoConverter) {
  EXPECT_EQ(FileNameToNative(u"plain name.txt"), std::optional<std::string>("plain name.txt"));
  EXPECT_FALSE(IsFileNameConverterOpen());
  EXPECT_EQ(FileNameToNative(u"\u00E9"), std::optional<std::string>("\xC3\xA9"));
  EXPECT_TRUE(IsFileNameConverterOpen());
}

// Before the converter opens and after, every name gives the same answer.
TEST_F(FileNameConversion, BothPathsAgree) {
  const String names[] = {u"plain.txt", u"a\uF8FFb",     u"\uF8C3\uF8A9", u"\uF880",
                          u"caf\u00E9", u"\uF8EF\uF8A2a", u"a\xD800",     u"~!@#$%^&*()"};
  for (const String& name : names) {
    ResetFileNameConverter("UTF-8");
    const std::optional<std::string> beforeOpening = FileNameToNative(name.c_str());
    ResetFileNameConverter("UTF-8");
    ASSERT_TRUE(OpenFileNameConverter());
    EXPECT_EQ(FileNameToNative(name.c_str()), beforeOpening) << Hex(name);
  }
}

TEST_F(FileNameConversion, ConverterThatCannotOpenFailsTheConversions) {
  ResetFileNameConverter("no-such-charset-anywhere");
  EXPECT_FALSE(OpenFileNameConverter());
  EXPECT_FALSE(FileNameToNative(u"caf\u00E9").has_value());
  EXPECT_FALSE(FileNameToNative(u"a\uF8FF").has_value());
  EXPECT_EQ(FileNameFromNative("abc"), u"");
  // Pure ASCII still needs no converter.
  EXPECT_EQ(FileNameToNative(u"abc"), std::optional<std::string>("abc"));
  EXPECT_FALSE(IsFileNameConverterOpen());
}

TEST_F(FileNameConversion, DefaultConverterOpens) {
  ResetFileNameConverter(nullptr);
  EXPECT_TRUE(OpenFileNameConverter());
  EXPECT_EQ(FileNameToNative(u"abc"), std::optional<std::string>("abc"));
}

// Threads convert, by the fast path and through the converter, while
// another opens and closes the converter under them (run under the thread
// sanitizer, this checks that the fast path reads no state unguarded).
TEST_F(FileNameConversion, ConversionsRaceWithTheOpening) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failed, t] {
      for (int i = 0; i < 2000; ++i) {
        const bool ascii = (i + t) % 2 == 0;
        const std::optional<std::string> native =
            FileNameToNative(ascii ? u"some/file.name" : u"caf\u00E9");
        const std::string expected = ascii ? "some/file.name" : "caf\xC3\xA9";
        if (native != expected || FileNameFromNative(expected.c_str()).empty()) {
          failed = true;
        }
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 200; ++i) {
      ResetFileNameConverter("UTF-8");
      OpenFileNameConverter();
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(failed);
}

}  // namespace
