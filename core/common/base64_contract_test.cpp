// The Base64 codec as its header describes it: the standard alphabet with
// required padding, white space skipped anywhere, nothing but white space
// after the padding, and output that fits the room the caller sized.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "testing/byte_pieces.h"

namespace {

using Common::Base64Decode;
using Common::Base64DecodeCore;
using Common::Base64DecodeTable;
using Common::Base64Encode;
using Testing::Hex;

constexpr const char* Refused = "refused";

struct DecodeCase {
  String Text;
  const char* Bytes;  // Hex of the decoded bytes, or Refused
};

TEST(Base64Contract, DecodesStrictlyWithPaddingRequired) {
  const DecodeCase cases[] = {
      {u"", ""},
      {u"QQ==", "41"},
      {u"QUI=", "41 42"},
      {u"QUJD", "41 42 43"},
      {u"QUJDRA==", "41 42 43 44"},
      {u"YWJj", "61 62 63"},
      {u"+/+/", "fb ff bf"},
      {u"AAAA", "00 00 00"},
      // The bits of a padded group that carry no data are ignored.
      {u"QR==", "41"},
      {u"QUJ=", "41 42"},
      // Padding is required on a final partial group.
      {u"QQ", Refused},
      {u"QQ=", Refused},
      {u"QUI", Refused},
      {u"Q", Refused},
      {u"QUJDQ", Refused},
      // Padding where no partial group needs it, or too much of it.
      {u"=", Refused},
      {u"====", Refused},
      {u"Q===", Refused},
      {u"QQ===", Refused},
      {u"QUI==", Refused},
      {u"QUJD=", Refused},
      {u"QUJD====", Refused},
      // Nothing but white space after the padding.
      {u"QQ==QQ==", Refused},
      {u"QUI=QUI=", Refused},
      {u"QQ==A", Refused},
      {u"QQ=A=", Refused},
      {u"QQ= x=", Refused},
      // White space is skipped wherever it stands.
      {u"QQ = =", "41"},
      {u"QQ==\r\n", "41"},
      {u" \t\r\nQ U\tJ\rD\n ", "41 42 43"},
      {u"Q\nQ\n=\n=\n", "41"},
      {u"QUI \t=", "41 42"},
      {u"   ", ""},
      {u"\r\n", ""},
      // Everything else is refused: other control units, units above 127,
      // the URL-safe alphabet, a NUL.
      {u"QQ\v==", Refused},
      {u"QQ\f==", Refused},
      {u"QU\x01I=", Refused},
      {u"QUJD\u00C4", Refused},
      {u"\u0141UJD", Refused},
      {u"QUJ\uFF24", Refused},
      {u"QU\xD800\xDC00I=", Refused},
      {u"-_-_", Refused},
      {u"QUJD!", Refused},
      {String(u"QU\0I=", 5), Refused},
  };
  for (const DecodeCase& c : cases) {
    std::vector<uint8_t> bytes{0xEE, 0xEE};
    const bool decoded = Base64Decode(c.Text, bytes);
    const std::string what = "text \"" + std::string(c.Text.begin(), c.Text.end()) + "\"";
    if (std::string(c.Bytes) == Refused) {
      EXPECT_FALSE(decoded) << what << " gave " << Hex(bytes);
    } else {
      EXPECT_TRUE(decoded) << what;
      EXPECT_EQ(Hex(bytes), c.Bytes) << what;
    }
  }
}

TEST(Base64Contract, CoreWritesWithinTheRoomTheCallerSized) {
  // Room of exactly the documented capacity, in a vector of its own so that
  // the address sanitizer sees a write past it.
  const String texts[] = {u"QUJD",     u"QQ==",     u"QUI=",   u"QUJDQUJDQUJD",
                          u"  QQ==  ", u"Q\nU\nI=", u"AAAAAA==", u"////"};
  for (const String& text : texts) {
    const char16_t* begin = text.data();
    const char16_t* end = begin + text.size();
    std::vector<uint8_t> room(Common::Base64DecodedCapacity(text.size()));
    const uint8_t* last = Base64DecodeCore(room.data(), begin, end, Base64DecodeTable);
    ASSERT_NE(last, nullptr);
    EXPECT_LE(static_cast<size_t>(last - room.data()), room.size());
  }
  std::vector<uint8_t> room(Common::Base64DecodedCapacity(4));
  const String whole = u"QUJD";
  EXPECT_EQ(Base64DecodeCore(room.data(), whole.data(), whole.data() + 4, Base64DecodeTable),
            room.data() + 3);
  EXPECT_EQ(Hex({room.begin(), room.begin() + 3}), "41 42 43");

  // An empty range gives the output itself; a refusal gives null.
  uint8_t one = 0;
  EXPECT_EQ(Base64DecodeCore(&one, whole.data(), whole.data(), Base64DecodeTable), &one);
  const String refused = u"QQ=";
  std::vector<uint8_t> spare(Common::Base64DecodedCapacity(refused.size()));
  EXPECT_EQ(Base64DecodeCore(spare.data(), refused.data(), refused.data() + refused.size(),
                             Base64DecodeTable),
            nullptr);

  EXPECT_EQ(Common::Base64DecodedCapacity(0), 1u);
  EXPECT_EQ(Common::Base64DecodedCapacity(4), 4u);
  EXPECT_EQ(Common::Base64DecodedCapacity(10), 9u);
  EXPECT_EQ(Common::Base64EncodedLength(0), 0u);
  EXPECT_EQ(Common::Base64EncodedLength(1), 4u);
  EXPECT_EQ(Common::Base64EncodedLength(3), 4u);
  EXPECT_EQ(Common::Base64EncodedLength(4), 8u);
}

TEST(Base64Contract, TheDecodeTableClassifiesEveryUnitBelow128) {
  for (unsigned unit = 0; unit < 128; ++unit) {
    uint8_t expected = Common::Base64Invalid;
    if (unit >= 'A' && unit <= 'Z') {
      expected = static_cast<uint8_t>(unit - 'A');
    } else if (unit >= 'a' && unit <= 'z') {
      expected = static_cast<uint8_t>(unit - 'a' + 26);
    } else if (unit >= '0' && unit <= '9') {
      expected = static_cast<uint8_t>(unit - '0' + 52);
    } else if (unit == '+') {
      expected = 62;
    } else if (unit == '/') {
      expected = 63;
    } else if (unit == '\t' || unit == '\n' || unit == '\r' || unit == ' ') {
      expected = Common::Base64WhiteSpace;
    } else if (unit == '=') {
      expected = Common::Base64Padding;
    }
    EXPECT_EQ(Base64DecodeTable[unit], expected) << "unit " << unit;
  }
  EXPECT_EQ(Common::Base64Invalid, 0x40);
  EXPECT_EQ(Common::Base64WhiteSpace, 0x41);
  EXPECT_EQ(Common::Base64Padding, 0x42);
}

String Encode(const std::vector<uint8_t>& bytes) {
  String text(Common::Base64EncodedLength(bytes.size()) + 2, u'#');
  const char16_t* last = Base64Encode(text.data(), bytes.data(), bytes.data() + bytes.size(),
                                      Common::Base64Alphabet);
  // Nothing beyond the documented length is touched.
  EXPECT_EQ(last, text.data() + Common::Base64EncodedLength(bytes.size()));
  EXPECT_EQ(text.substr(text.size() - 2), u"##");
  text.resize(last - text.data());
  return text;
}

TEST(Base64Contract, EncodesGroupsOfThreeAndPadsTheRest) {
  EXPECT_EQ(Encode({}), u"");
  EXPECT_EQ(Encode({'a', 'b', 'c'}), u"YWJj");
  EXPECT_EQ(Encode({0x41}), u"QQ==");
  EXPECT_EQ(Encode({0x41, 0x42}), u"QUI=");
  EXPECT_EQ(Encode({0x41, 0x42, 0x43, 0x44}), u"QUJDRA==");
  EXPECT_EQ(Encode({0xFB, 0xFF, 0xBF}), u"+/+/");
  EXPECT_EQ(Encode({0x00, 0x00, 0x00}), u"AAAA");

  // Every byte value, at every offset in its group, comes back.
  for (size_t length = 0; length < 260; length += 1 + length / 8) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
      bytes[i] = static_cast<uint8_t>(i * 7 + 255);
    }
    const String text = Encode(bytes);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Base64Decode(text, back)) << "length " << length;
    EXPECT_EQ(back, bytes) << "length " << length;
  }
}

}  // namespace
