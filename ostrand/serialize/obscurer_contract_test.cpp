// Obscured texts as the other end sees them: their length and padding, the
// cipher's exact output for known values, and the way back.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "serialize/obscurer.h"
#include "serialize/obscurer_testing.h"

namespace {

using Serialization::CreateBlowfishObscurer;
using Serialization::CreateBlowfishObscurerForTesting;
using Serialization::GetCurrentObscurer;
using Serialization::Obscurer;
using Serialization::ObscurerConfiguration;

// The Base64 text of bytes, widened, as an obscured text is.
String Base64Of(const std::vector<uint8_t>& bytes) {
  // Sized first, because the encoder writes through a bare pointer into the string.
  String text(Common::Base64EncodedLength(bytes.size()), u'\0');
  Common::Base64Encode(text.data(), bytes.data(), bytes.data() + bytes.size(),
                       Common::Base64Alphabet);
  return text;
}

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a byte such as 0x80 would be negative and pass the comparison without
    // the cast.
    if (static_cast<unsigned char>(c) > 127) return false;
  }
  return true;
}

// The cipher keeps the length, so the size follows from the text alone: 2 * (11 + units) bytes,
// then four characters for every three bytes begun. For "abc" that is 28 bytes, ten groups, 40
// characters; the last group holds one byte and so ends in two padding signs.
TEST(ObscuredText, LengthAndPaddingFollowThePrefixedUtf16Bytes) {
  std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  struct Case {
    String Text;
    size_t Length;
    size_t Padding;
  };
  const Case cases[] = {
      {u"", 32, 2},       // 22 bytes: the prefix alone
      {u"abc", 40, 2},    // 28 bytes
      {u"abcd", 40, 0},   // 30 bytes
      {u"abcde", 44, 1},  // 32 bytes
  };
  for (const Case& c : cases) {
    const String obscured = obscurer->ObscureString(c.Text);
    ASSERT_EQ(obscured.size(), c.Length) << c.Text.size() << " units";
    size_t padding = 0;
    // Counts back from the end and stops at the first other character, or at the start of the
    // text.
    for (size_t i = obscured.size(); i > 0 && obscured[i - 1] == u'='; --i) ++padding;
    EXPECT_EQ(padding, c.Padding) << c.Text.size() << " units";
    // Plain alphabet only: a line break or a URL-style '-' or '_' would fail here.
    for (const char16_t unit : obscured) {
      EXPECT_TRUE(unit == u'=' ||
                  std::u16string_view(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      u"0123456789+/")
                          .find(unit) != std::u16string_view::npos)
          << static_cast<unsigned>(unit);
    }
  }
}

TEST(ObscuredText, SameTextSameResultAndACommonPrefix) {
  std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  const String first = obscurer->ObscureString(u"secret");
  EXPECT_EQ(obscurer->ObscureString(u"secret"), first);
  // A second object agrees because nothing random and no state of earlier calls enters the result.
  EXPECT_EQ(CreateBlowfishObscurer()->ObscureString(u"secret"), first);
  // In this cipher mode a byte's output depends only on the bytes up to it, so the 22 prefix bytes
  // encrypt alike before any text. Only their first 21 fill whole Base64 groups, which gives 7 * 4
  // = 28 characters; the 22nd shares its group with the text.
  const String head = first.substr(0, 28);
  for (const String& text : {String(), String(u"a"), String(u"other text"), String(100, u'x')}) {
    EXPECT_EQ(obscurer->ObscureString(text).substr(0, 28), head) << text.size() << " units";
  }
}

// Known answers, computed apart from this code with the cipher alone: the
// 16 key characters and their zero byte, the 8 bytes of the vector, then the
// prefix and text as UTF-16LE.
TEST(ObscuredText, KnownValuesGiveKnownTexts) {
  struct Case {
    ObscurerConfiguration Configuration;
    String Text;
    String Obscured;
  };
  // The first two cases differ only in the text and share their first 28 characters. The third has
  // 16 units, so 32 bytes and 44 characters with one padding sign.
  const Case cases[] = {
      {{"0123456789ABCDEF", "12345678", u"PREFIX67890"}, u"", u"YaVTUDzDzIH5VQxB3CGnENimxFZkGw=="},
      {{"0123456789ABCDEF", "12345678", u"PREFIX67890"},
       u"abc",
       u"YaVTUDzDzIH5VQxB3CGnENimxFZkG7lXaRKr9g=="},
      {{"ZYXWVUTSRQPONMLK", "abcdefgh", u"ABCDEFGHIJK"},
       u"Hello",
       u"+/93U5xVkHGTTrEflmM5+PY/ZUK74uH2HjoC9qlh98U="},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurerForTesting(c.Configuration);
    ASSERT_NE(obscurer, nullptr);
    EXPECT_EQ(obscurer->ObscureString(c.Text), c.Obscured);
    // For the empty text this also matches what a refused input gives; the line above is what pins
    // that case down.
    EXPECT_EQ(obscurer->UnobscureString(c.Obscured), c.Text);
  }
}

TEST(ObscuredText, EveryTextComesBack) {
  std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  // A fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 random(31337);
  // Zero units and lone surrogates must survive, because texts are treated as bare 16-bit units
  // and never checked as UTF-16. The explicit length 1 keeps the zero unit, which would otherwise
  // end the literal.
  std::vector<String> texts = {String(),
                               String(u"\0", 1),
                               String(1, char16_t{0xD800}),
                               String(1, char16_t{0xDFFF}),
                               String{char16_t{0xFFFF}, u'\0'},
                               String(1000, u'z')};
  for (int i = 0; i < 200; ++i) {
    String text(std::uniform_int_distribution<size_t>(0, 40)(random), u'\0');
    for (char16_t& unit : text) {
      // Drawn as unsigned, since the standard distribution does not accept a character type; the
      // range covers all 65536 units.
      unit = static_cast<char16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(random));
    }
    texts.push_back(text);
  }
  for (const String& text : texts) {
    EXPECT_EQ(obscurer->UnobscureString(obscurer->ObscureString(text)), text) << text.size();
  }
}

TEST(ObscuredText, WhatDoesNotUnobscureGivesAnEmptyText) {
  std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  const String real = obscurer->ObscureString(u"value");
  // For these three only the byte count matters, not the content: 23 is odd, 22 is exactly the 11
  // prefix units, and 10 is less than the prefix.
  std::vector<uint8_t> odd(23, 0x11);
  std::vector<uint8_t> prefixOnly(22, 0x5A);
  std::vector<uint8_t> tooShort(10, 0x5A);
  // The others are meant to fail in decoding: an incomplete group, characters outside the
  // alphabet, or a wrong amount of padding. In the last case 0xC4 is unchanged by the narrowing to
  // a low byte and is no Base64 character.
  const String cases[] = {
      u"",
      u"abc",
      u"!!!!",
      real.substr(0, real.size() - 1),  // padding cut short
      real + u"=",
      Base64Of(odd),
      Base64Of(prefixOnly),
      Base64Of(tooShort),
      String(u"QUJD\u00c4"),  // a unit above 127
  };
  for (const String& text : cases) {
    // The narrowed copy serves the failure message alone.
    EXPECT_EQ(obscurer->UnobscureString(text), u"") << std::string(text.begin(), text.end());
  }
  // White space is skipped like the decoder skips it.
  String spaced;
  // Puts a space and a line feed after every character, so also inside groups and around the
  // padding.
  for (const char16_t unit : real) {
    spaced += unit;
    spaced += u" \n";
  }
  EXPECT_EQ(obscurer->UnobscureString(spaced), u"value");
}

TEST(ObscuredText, UnobscuringIgnoresThePrefixItRemoves) {
  const ObscurerConfiguration one{"0123456789ABCDEF", "12345678", u"PREFIX67890"};
  ObscurerConfiguration other = one;
  // It must have 11 units like the first, or the configuration would be refused and the writer
  // would be null.
  other.Prefix = u"XXXXXXXXXXX";
  std::unique_ptr<Obscurer> writer = CreateBlowfishObscurerForTesting(other);
  std::unique_ptr<Obscurer> reader = CreateBlowfishObscurerForTesting(one);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  // Key and vector agree, so the text decrypts in full; the reader removes 11 units by count
  // without comparing them.
  EXPECT_EQ(reader->UnobscureString(writer->ObscureString(u"text")), u"text");
  // Another key does not give the text back.
  ObscurerConfiguration otherKey = one;
  otherKey.KeyText = "FEDCBA9876543210";
  std::unique_ptr<Obscurer> stranger = CreateBlowfishObscurerForTesting(otherKey);
  ASSERT_NE(stranger, nullptr);
  // A wrong key is not reported: the 30 bytes still pass the length checks and come back as four
  // units, only different ones.
  EXPECT_NE(stranger->UnobscureString(writer->ObscureString(u"text")), u"text");
}

// Bytes carry neither prefix nor Base64. The sizes 5 and 9 are no multiples of Blowfish's 8-byte
// block, which shows that nothing is padded or cut.
TEST(ObscuredBytes, CipherAloneKeepsTheLength) {
  std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  EXPECT_TRUE(obscurer->ObscureBytes({}).empty());
  EXPECT_TRUE(obscurer->UnobscureBytes({}).empty());
  const ByteVector five = {1, 2, 3, 4, 5};
  const ByteVector obscured = obscurer->ObscureBytes(five);
  ASSERT_EQ(obscured.size(), 5u);
  EXPECT_NE(obscured, five);
  EXPECT_EQ(obscurer->UnobscureBytes(obscured), five);
  // Repeating the call gives the same bytes, since each call starts from the configured vector and
  // not where the last one ended.
  EXPECT_EQ(obscurer->ObscureBytes(five), obscured);
  EXPECT_EQ(obscurer->UnobscureBytes(ByteVector(9, 0)).size(), 9u);

  // The same cipher as the texts: the bytes of a known text, without prefix.
  std::unique_ptr<Obscurer> known =
      CreateBlowfishObscurerForTesting({"0123456789ABCDEF", "12345678", u"PREFIX67890"});
  ASSERT_NE(known, nullptr);
  // The prefix written out as UTF-16LE, low byte first. Encrypting it as bytes must equal the
  // known answer for the empty text, which ties the byte and text paths to one key and vector.
  const ByteVector prefixBytes = {'P', 0,   'R', 0,   'E', 0,   'F', 0,   'I', 0,   'X',
                                  0,   '6', 0,   '7', 0,   '8', 0,   '9', 0,   '0', 0};
  EXPECT_EQ(Base64Of(known->ObscureBytes(prefixBytes)), u"YaVTUDzDzIH5VQxB3CGnENimxFZkGw==");
}

TEST(ObscurerSettings, DefaultsHaveTheirFixedForms) {
  const ObscurerConfiguration configuration = Serialization::GetObscurerConfiguration();
  EXPECT_EQ(configuration.KeyText.size(), 16u);
  EXPECT_TRUE(IsAscii(configuration.KeyText));
  EXPECT_EQ(configuration.InitialisationVector.size(), 8u);
  EXPECT_TRUE(IsAscii(configuration.InitialisationVector));
  // Fatal, unlike the checks above, so the units are looked at only when the count is right.
  ASSERT_EQ(configuration.Prefix.size(), 11u);
  for (const char16_t unit : configuration.Prefix) EXPECT_LT(unit, 128u);
  // The default obscurer works over exactly these values.
  std::unique_ptr<Obscurer> same = CreateBlowfishObscurerForTesting(configuration);
  ASSERT_NE(same, nullptr);
  // Three ways to an obscurer must agree: one built from the reported values, a new one over the
  // process values, and the default that the current obscurer passes on to.
  EXPECT_EQ(same->ObscureString(u"x"), CreateBlowfishObscurer()->ObscureString(u"x"));
  EXPECT_EQ(same->ObscureString(u"x"), GetCurrentObscurer().ObscureString(u"x"));
}

TEST(ObscurerSettings, RefusedOnceTheDefaultExistsAndForWrongForms) {
  Obscurer& current = GetCurrentObscurer();  // makes the default
  const ObscurerConfiguration before = Serialization::GetObscurerConfiguration();
  // The form is valid, so the refusal comes from the default that already exists; changing the
  // values now would make it disagree with the reported configuration.
  EXPECT_FALSE(
      Serialization::SetObscurerConfiguration({"0123456789ABCDEF", "12345678", u"PREFIX67890"}));
  const ObscurerConfiguration after = Serialization::GetObscurerConfiguration();
  EXPECT_EQ(after.KeyText, before.KeyText);
  EXPECT_EQ(after.InitialisationVector, before.InitialisationVector);
  EXPECT_EQ(after.Prefix, before.Prefix);
  // The refused call must not replace the object either, as callers may hold the reference.
  EXPECT_EQ(&GetCurrentObscurer(), &current);

  // Each entry breaks one rule: key of 15 or 17 characters, vector of 7, prefix of 10, or the
  // right length with a last character outside ASCII.
  const ObscurerConfiguration wrong[] = {
      {"0123456789ABCDE", "12345678", u"PREFIX67890"},
      {"0123456789ABCDEFG", "12345678", u"PREFIX67890"},
      {"0123456789ABCDE\xE9", "12345678", u"PREFIX67890"},
      {"0123456789ABCDEF", "1234567", u"PREFIX67890"},
      {"0123456789ABCDEF", "1234567\x80", u"PREFIX67890"},
      {"0123456789ABCDEF", "12345678", u"PREFIX6789"},
      {"0123456789ABCDEF", "12345678", u"PREFIX6789\u00e9"},
  };
  for (const ObscurerConfiguration& configuration : wrong) {
    // This is the check of the form itself; the setter below would refuse by now in any case,
    // because the default exists.
    EXPECT_EQ(CreateBlowfishObscurerForTesting(configuration), nullptr)
        << configuration.KeyText << " " << configuration.InitialisationVector;
    EXPECT_FALSE(Serialization::SetObscurerConfiguration(configuration));
  }
}

TEST(ObscurerOfTheThread, IsTheDefaultUnlessTheThreadHasItsOwn) {
  Obscurer* const mainDefault = &GetCurrentObscurer();
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  // The elements are read after the joins.
  std::vector<Obscurer*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while threads run.
    threads.emplace_back([&seen, i] { seen[i] = &GetCurrentObscurer(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (Obscurer* obscurer : seen) EXPECT_EQ(obscurer, mainDefault);

  std::unique_ptr<Obscurer> own =
      CreateBlowfishObscurerForTesting({"0123456789ABCDEF", "12345678", u"PREFIX67890"});
  ASSERT_NE(own, nullptr);
  Obscurer* otherThreadSaw = nullptr;
  // The slot holds a bare pointer and does not own the object, so own has to stay alive until the
  // slot is cleared below.
  ASSERT_TRUE(Serialization::SetThreadObscurerForTesting(own.get()));
  // Runs while this thread has its own obscurer, to show that the slot of one thread does not
  // affect another.
  std::thread other([&] { otherThreadSaw = &GetCurrentObscurer(); });
  other.join();
  // Not fatal on purpose of order: a failure here still lets the slot be cleared before own is
  // destroyed.
  EXPECT_EQ(&GetCurrentObscurer(), own.get());
  EXPECT_EQ(Serialization::ObscureWithCurrentObscurer(u"abc"),
            u"YaVTUDzDzIH5VQxB3CGnENimxFZkG7lXaRKr9g==");
  // A null slot counts as having no obscurer of one's own, so lookups fall back to the default.
  ASSERT_TRUE(Serialization::SetThreadObscurerForTesting(nullptr));
  EXPECT_EQ(otherThreadSaw, mainDefault);
  EXPECT_EQ(&GetCurrentObscurer(), mainDefault);
  EXPECT_EQ(Serialization::ObscureWithCurrentObscurer(u"abc"), mainDefault->ObscureString(u"abc"));
}

}  // namespace
