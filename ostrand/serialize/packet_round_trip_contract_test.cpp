// What one end writes, the other reads back unchanged: texts of every kind
// of unit, numbers at the edges of their types, GUIDs, byte arrays, errors.
// Random values come from fixed seeds, so a failure repeats.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "serialize/deserializer.h"
#include "serialize/meta_info.h"
#include "serialize/serializer.h"
#include "serialize/xml_packet_serializer.h"
#include "testing/byte_pieces.h"
#include "testing/packet_text.h"

namespace {

using Serialization::CreateXMLPacketSerializer;
using Serialization::Deserializer;
using Serialization::NamedMetaInfo;
using Serialization::Serializer;
using SerializeTesting::Detach;
using SerializeTesting::Load;

// Writes value as the field V, reads V back from the packet's bytes.
template <typename T>
T RoundTrip(const T& value, T initial = T()) {
  std::unique_ptr<Serializer> serializer = CreateXMLPacketSerializer(3, 0);
  serializer->Write(NamedMetaInfo("V"), value);
  const std::string packet = Detach(*serializer);
  std::unique_ptr<Deserializer> reader = Load(packet);
  // Starting from a value other than the expected one exposes a Read that returns without storing
  // anything.
  T read = initial;
  reader->Read(NamedMetaInfo("V"), read);
  return read;
}

std::string Units(const String& text) {
  std::string shown;
  for (const char16_t unit : text) {
    shown += std::to_string(static_cast<unsigned>(unit)) + " ";
  }
  return shown;
}

// One unit or a short run of them, each kind as likely as the others: the
// rules of the writer differ by kind, so plain letters must not dominate.
String RandomPiece(std::mt19937& random) {
  const auto in = [&](unsigned low, unsigned high) {
    return static_cast<char16_t>(std::uniform_int_distribution<unsigned>(low, high)(random));
  };
  // Sixteen equal chances, with 15 falling to the default; a new case needs the upper bound raised
  // as well.
  switch (std::uniform_int_distribution<int>(0, 15)(random)) {
    case 0:
      return String(1, in(0x21, 0x7E));
    case 1:
      return u" ";
    case 2:
      return u"  ";
    case 3:
      return u"\n";
    case 4:
      // XML's line-end rules turn a raw carriage return into a line feed, so it comes back only if
      // the writer protects it.
      return u"\r";
    case 5:
      return String(1, in(0x00, 0x1F));
    case 6:
      // This sequence ends a CDATA section and may not stand in ordinary XML text, so the writer
      // has to split or escape it.
      return u"]]>";
    case 7:
      return String(1, in(0x80, 0x7FF));
    case 8:
      return String(1, in(0x800, 0xD7FF));
    case 9:
      return String(1, in(0xE000, 0xFFFF));
    case 10:
      return String(1, in(0xD800, 0xDBFF));  // high, mostly unpaired
    case 11:
      return String(1, in(0xDC00, 0xDFFF));  // low, mostly unpaired
    case 12:
      return String{in(0xD800, 0xDBFF), in(0xDC00, 0xDFFF)};
    case 13:
      // Neither unit is an XML character. Case 9 includes them too, but draws one of them just 2
      // times in 8192, too seldom to rely on.
      return String(1, in(0xFFFE, 0xFFFF));
    case 14:
      return u"<&>\"'";
    default:
      return u"\t";
  }
}

TEST(PacketRoundTrip, EveryTextOfUnitsComesBackUnitForUnit) {
  // The engine gives the same numbers everywhere, but the distributions may differ between
  // standard libraries, so a failing text repeats with the same library.
  std::mt19937 random(20240611);
  for (int i = 0; i < 600; ++i) {
    String text;
    const int pieces = std::uniform_int_distribution<int>(0, 12)(random);
    for (int p = 0; p < pieces; ++p) text += RandomPiece(random);
    ASSERT_EQ(RoundTrip(text, String(u"old")), text) << "units " << Units(text);
  }
}

TEST(PacketRoundTrip, ChosenTextsComeBackUnitForUnit) {
  // Explicit lengths and unit lists hold the zeros and unpaired surrogates that a plain literal
  // would lose or not allow. In "]]]]>>" the sequence "]]>" begins at the third character, after
  // brackets that could be taken for its start.
  const String texts[] = {
      u"",
      u" ",
      u"   ",
      u"\n",
      u"\r\n",
      u"\n\n",
      u" \n ",
      u"a\n b \n",
      u"]]>\n",
      u"]]]]>>\n",
      u"\t\n\t",
      String(u"\0", 1),
      String(u"a\0\nb", 4),
      String{u'\n', char16_t{0xD800}},
      String{char16_t{0xDFFF}, char16_t{0xD800}},
      String{char16_t{0xFFFE}, u'\n', char16_t{0xFFFF}},
      u"\U0001F600\n\U0010FFFF",
  };
  for (const String& text : texts) {
    EXPECT_EQ(RoundTrip(text, String(u"old")), text) << "units " << Units(text);
  }
}

TEST(PacketRoundTrip, EveryNarrowTextWithoutZeroComesBackByteForByte) {
  std::mt19937 random(77);
  const std::string specials[] = {" ", "  ", "\n", "\r", "]]>", "\t", "<&"};
  for (int i = 0; i < 600; ++i) {
    std::string text;
    const int pieces = std::uniform_int_distribution<int>(0, 16)(random);
    for (int p = 0; p < pieces; ++p) {
      if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
        text += specials[std::uniform_int_distribution<size_t>(0, std::size(specials) - 1)(random)];
      } else {
        // Zero is left out of the range. The draw is an int because the standard distributions are
        // not defined for character types.
        text += static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
      }
    }
    ASSERT_EQ(RoundTrip(text, std::string("old")), text)
        << Testing::Hex(Testing::Bytes(text.begin(), text.end()));
  }
}

template <typename T>
void ExpectEdgesRoundTrip() {
  using Limits = std::numeric_limits<T>;
  // Arithmetic on the narrow types gives int, hence the casts. For int16_t the values are -32768,
  // -32767, 0, 1, 32766, 32767 and 16383; for unsigned types the first two repeat 0 and 1. None is
  // 42, the value reading starts from.
  const T values[] = {Limits::min(),
                      static_cast<T>(Limits::min() + 1),
                      T{0},
                      T{1},
                      static_cast<T>(Limits::max() - 1),
                      Limits::max(),
                      static_cast<T>(Limits::max() / 2)};
  for (const T value : values) {
    EXPECT_EQ(RoundTrip(value, static_cast<T>(42)), value) << +value;
  }
}

TEST(PacketRoundTrip, IntegersAtTheEdgesOfEveryType) {
  ExpectEdgesRoundTrip<uint8_t>();
  ExpectEdgesRoundTrip<uint16_t>();
  ExpectEdgesRoundTrip<uint32_t>();
  ExpectEdgesRoundTrip<uint64_t>();
  ExpectEdgesRoundTrip<int16_t>();
  ExpectEdgesRoundTrip<int32_t>();
  ExpectEdgesRoundTrip<int64_t>();
  EXPECT_TRUE(RoundTrip(true, false));
  EXPECT_FALSE(RoundTrip(false, true));
}

TEST(PacketRoundTrip, DoublesOfSixSignificantDigits) {
  // Six digits are well within what a double holds, so the decimal text reads back as exactly the
  // same value and an exact comparison is right.
  for (const double value : {0.0, 0.5, -0.25, 123456.0, -654321.0, 1e100, 1.5e-300, 2.5e-5,
                             std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(RoundTrip(value, 7.0), value) << value;
  }
}

TEST(PacketRoundTrip, GuidsBytesAndErrors) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 50; ++i) {
    Common::Guid guid;
    guid.Data1 = static_cast<uint32_t>(random());
    guid.Data2 = static_cast<uint16_t>(random());
    guid.Data3 = static_cast<uint16_t>(random());
    for (uint8_t& b : guid.Data4) b = static_cast<uint8_t>(byte(random));
    EXPECT_EQ(RoundTrip(guid), guid);

    // Since 61 is prime, the 50 lengths are all different and lie between 0 and 60: 0, 7, 14 and
    // so on to 56, then 2.
    ByteVector bytes(static_cast<size_t>(i * 7 % 61));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(random));
    EXPECT_EQ(RoundTrip(bytes, ByteVector{1}), bytes) << bytes.size();
    // One byte more than Size is allocated, so the pointer has an element behind it even at length
    // 0. Only the size is compared.
    const SharedByteBuffer shared = RoundTrip(SharedByteBuffer{
        std::shared_ptr<uint8_t[]>(new uint8_t[bytes.size() + 1]()), bytes.size()});
    EXPECT_EQ(shared.Size, bytes.size());
  }

  Common::Error error(0x9C0002, u"text \u00e9\n",
                      Common::ErrorLocation{0x1234, "file.cpp", "Function", 17});
  // The reason's location has null names, which writing must accept. The reason travels inside the
  // error and comes back with its own code and text.
  error.SetReason(Common::Error(0x42, "reason", Common::ErrorLocation{0x99, nullptr, nullptr, 0}));
  const Common::Error read = RoundTrip(error);
  EXPECT_EQ(read.GetCode(), 0x9C0002u);
  EXPECT_EQ(read.GetText(), u"text \u00e9\n");
  EXPECT_EQ(read.GetReason().GetCode(), 0x42u);
  EXPECT_EQ(read.GetReason().GetText(), u"reason");
  ASSERT_NE(read.GetNode(), nullptr);
  EXPECT_EQ(read.GetNode()->Line, 17u);
}

}  // namespace
