/*
 * Checks the codec against fixed texts and bytes, then by round trip. The decoding tests cover
 * accepted and refused texts, the room the core may write to and the empty range; the encoding
 * tests run the 16-bit and the 8-bit overload on the same input. Show makes texts printable for
 * the failure messages.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string Show(const String& text) {
  std::string shown;
  for (const char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      shown += static_cast<char>(unit);
    } else {
      shown += "\\u" + std::to_string(unsigned{unit});
    }
  }
  return shown;
}

TEST(Base64, DecodesOrRefusesEachText) {
  struct Case {
    String Text;
    bool Ok;
    Bytes Expected;
  };
  const Case cases[] = {
      {u"", true, {}},
      {u"QQ==", true, {0x41}},
      {u"QUI=", true, {0x41, 0x42}},
      {u"QUJD", true, {0x41, 0x42, 0x43}},
      {u"YWJj", true, {'a', 'b', 'c'}},
      {u"QUJDRA==", true, {0x41, 0x42, 0x43, 0x44}},
      {u"/+8=", true, {0xFF, 0xEF}},
      // Bits of the final group that carry no data are ignored.
      {u"QR==", true, {0x41}},
      {u"QUJ=", true, {0x41, 0x42}},
      // White space anywhere, between and after the padding too.
      {u"QQ = =", true, {0x41}},
      {u"QQ==\r\n", true, {0x41}},
      {u" Q\tU\nJ\rD ", true, {0x41, 0x42, 0x43}},
      {u"   ", true, {}},
      // Padding is required and must be complete.
      {u"QQ", false, {}},
      {u"QQ=", false, {}},
      {u"QUI", false, {}},
      {u"Q", false, {}},
      {u"QQ===", false, {}},
      {u"Q===", false, {}},
      {u"====", false, {}},
      {u"=", false, {}},
      {u"QUI==", false, {}},
      {u"QQ==QUJD", false, {}},
      {u"QQ= x=", false, {}},
      // Units outside the alphabet.
      {u"QQ\v==", false, {}},
      {u"QQ\f==", false, {}},
      {u"QU-D", false, {}},
      {u"QU_D", false, {}},
      {String(u"QUJ") + char16_t{0x0100}, false, {}},
      {String(u"QUJD") + char16_t{0x00A0}, false, {}},
      {String(u"QUJD") + char16_t{0}, false, {}},
  };
  for (const auto& c : cases) {
    Bytes bytes;
    EXPECT_EQ(Common::Base64Decode(c.Text, bytes), c.Ok) << Show(c.Text);
    // After a refusal the vector may hold leftovers, so its content is compared only on success.
    if (c.Ok) {
      EXPECT_EQ(bytes, c.Expected) << Show(c.Text);
    }
  }
}

TEST(Base64, CoreWritesNoMoreThanTheCapacityItPromises) {
  // Texts that pack the most bytes into the fewest units, with one guard byte
  // beyond the promised room.
  for (const String text : {u"QQ==", u"QUI=", u"QUJD", u"QUJDQUJD", u"QUJDQUI=", u"QUJDQQ=="}) {
    const uint64_t capacity = Common::Base64DecodedCapacity(text.size());
    // The guard lies inside the vector, so a write one byte too far lands there and is seen
    // without a sanitizer. The decoded bytes here all lie between 0x41 and 0x43, so none can pass
    // for 0xA5.
    Bytes output(capacity + 1, 0xA5);
    uint8_t* last = Common::Base64DecodeCore(output.data(), text.data(), text.data() + text.size(),
                                             Common::Base64DecodeTable);
    ASSERT_NE(last, nullptr) << Show(text);
    // The returned pointer tells only where the core says it stopped; the guard below shows
    // whether it wrote further.
    EXPECT_LE(static_cast<uint64_t>(last - output.data()), capacity) << Show(text);
    EXPECT_EQ(output[capacity], 0xA5) << Show(text);
  }
}

// Null is kept for refusals, so an empty text must give a non-null end equal to its start.
TEST(Base64, CoreOnAnEmptyRangeReturnsTheOutputItself) {
  uint8_t output[2];
  const char16_t text[] = u"";
  EXPECT_EQ(Common::Base64DecodeCore(output, text, text, Common::Base64DecodeTable), output);
}

TEST(Base64, EncodesEachLengthOfTheFinalGroup) {
  struct Case {
    Bytes Input;
    String Expected;
  };
  const Case cases[] = {
      {{}, u""},
      {{0x41}, u"QQ=="},
      {{0x41, 0x42}, u"QUI="},
      {{'a', 'b', 'c'}, u"YWJj"},
      {{0xFF, 0xEF}, u"/+8="},
      {{0xFB, 0xFF, 0xBF, 0x00}, u"+/+/AA=="},
  };
  for (const auto& c : cases) {
    // The string has exactly the computed length, and '#' is outside the alphabet, so a unit left
    // unwritten would show in the comparison.
    String output(Common::Base64EncodedLength(c.Input.size()), u'#');
    char16_t* last = Common::Base64Encode(output.data(), c.Input.data(),
                                          c.Input.data() + c.Input.size(), Common::Base64Alphabet);
    EXPECT_EQ(last, output.data() + output.size()) << Show(c.Expected);
    EXPECT_EQ(output, c.Expected);

    std::string narrow(Common::Base64EncodedLength(c.Input.size()), '#');
    char* narrowLast = Common::Base64Encode(
        narrow.data(), c.Input.data(), c.Input.data() + c.Input.size(), Common::Base64Alphabet);
    EXPECT_EQ(narrowLast, narrow.data() + narrow.size()) << Show(c.Expected);
    // Widened unit by unit, so that one expected text serves both overloads.
    EXPECT_EQ(String(narrow.begin(), narrow.end()), c.Expected);
  }
}

TEST(Base64, EveryByteSurvivesARoundTrip) {
  Bytes input;
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (int value = 0; value < 256; ++value) {
      // The first pass yields each byte value once; the later ones multiply by 2 and 3 and wrap at
      // 256, which gives other neighbours within a group.
      input.push_back(static_cast<uint8_t>(value * (repeat + 1)));
    }
  }
  // Cutting 0 to 5 bytes off the 768 leaves remainders 0, 2, 1, 0, 2, 1 modulo 3, so each form of
  // the final group comes up twice.
  for (size_t length = 0; length <= 5; ++length) {
    const Bytes part(input.begin(), input.end() - static_cast<ptrdiff_t>(length));
    String text(Common::Base64EncodedLength(part.size()), u'#');
    Common::Base64Encode(text.data(), part.data(), part.data() + part.size(),
                         Common::Base64Alphabet);
    Bytes decoded;
    // Stops here on a refusal, since decoded would then hold no result to compare.
    ASSERT_TRUE(Common::Base64Decode(text, decoded));
    EXPECT_EQ(decoded, part);
  }
}

}  // namespace
