// Packets from a peer that are cut short or carry Base64 texts with units
// that only look like Base64: a packet cut at any byte stops the
// deserializer with its one assertion, and such texts are refused.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "serialize/byte_buffers.h"
#include "serialize/deserializer.h"
#include "serialize/error_codes.h"
#include "serialize/meta_info.h"
#include "testing/assertion_log.h"
#include "testing/packet_text.h"

namespace {

using Serialization::Deserializer;
using Serialization::ErrorMetadataInconsistent;
using Serialization::ErrorMetaInfoNotFound;
using Serialization::ErrorNoData;
using Serialization::MetaInfo;
using Serialization::NamedMetaInfo;
using SerializeTesting::CodeThrown;
using SerializeTesting::Load;
using SerializeTesting::Packet;

MetaInfo M(std::string name) { return NamedMetaInfo(std::move(name)); }

TEST(XmlPacketHostile, APacketCutAtAnyByteStopsTheDeserializer) {
  const std::string packet = Packet(
      "<A version=\"3\">7</A><B>a&amp;b&#x20AC;</B><C><map><item><first>k</first>"
      "<second><![CDATA[x\r\ny]]></second></item></map></C><E>QUJD</E>");
  {
    std::unique_ptr<Deserializer> whole = Load(packet);
    uint32_t a = 0;
    whole->Read(M("A"), a);
    EXPECT_EQ(a, 7u);
  }
  for (size_t cut = 0; cut < packet.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // A copy of exactly that size, so a read past it is seen by the sanitizer.
    const std::string prefix = packet.substr(0, cut);
    Testing::AssertionLog assertions;
    std::unique_ptr<Deserializer> reader = Load(prefix, 5);
    EXPECT_EQ(assertions.Take(),
              std::vector<std::string>{"result && \"Cannot read xml document from string.\""});
    uint32_t value = 9;
    EXPECT_EQ(CodeThrown([&] { reader->Read(M("A"), value); }), ErrorNoData);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(CodeThrown([&] { reader->StartReadMetaInfo(M("A")); }), ErrorMetaInfoNotFound);
    EXPECT_EQ(CodeThrown([&] { reader->GetSubjectVersion(); }), ErrorMetadataInconsistent);
    EXPECT_EQ(reader->CurrentMetaInfo().Name, "");
    // The deserializer reports its broken packet once in its life.
    EXPECT_TRUE(assertions.Take().empty());
  }
}

TEST(XmlPacketHostile, Base64TextsWithUnitsThatOnlyLookLikeBase64AreRefused) {
  struct Case {
    const char* What;
    std::string Content;  // inside the element, as a peer would write it
  };
  const Case cases[] = {
      // U+0151 and U+0141: their low bytes are 'Q' and 'A'.
      {"units above 0xFF narrowing to the alphabet", "&#337;&#337;=="},
      {"one such unit among valid ones", "QU&#321;D"},
      {"a unit above 127 in padding place", "QQ&#317;="},
      {"a zero unit", "QQ&#0;=="},
      {"a zero unit after the padding", "QQ==&#0;"},
      {"a surrogate pair", "QQ&#x10051;=="},
      {"a lone surrogate", "&#xDC51;Q=="},
      {"vertical tab", "QQ&#11;=="},
      {"form feed", "QUJD&#12;"},
      {"U+FFFE", "QUJD&#xFFFE;"},
  };
  const ByteVector before{1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::unique_ptr<Deserializer> reader = Load(Packet("<V>" + c.Content + "</V><S>" + c.Content +
                                                       "</S><E>" + c.Content + "</E>"));
    ByteVector vector = before;
    SharedByteBuffer shared;
    Common::Error error(0x77, "untouched", Common::ErrorLocation{1, nullptr, nullptr, 0});
    EXPECT_EQ(CodeThrown([&] { reader->Read(M("V"), vector); }), ErrorNoData);
    EXPECT_EQ(CodeThrown([&] { reader->Read(M("S"), shared); }), ErrorNoData);
    EXPECT_EQ(CodeThrown([&] { reader->Read(M("E"), error); }), ErrorNoData);
    EXPECT_EQ(vector, before);
    EXPECT_EQ(shared.Data, nullptr);
    EXPECT_EQ(error.GetCode(), 0x77u);
    // Each refused read left its element: the reader is at the root again.
    EXPECT_EQ(reader->CurrentMetaInfo().Name, "");
  }
  // The same texts with the units written as what they narrow to are valid,
  // so the cases above fail only on those units.
  std::unique_ptr<Deserializer> reader = Load(Packet("<V>QQ==</V><W>QUJD</W>"));
  ByteVector one;
  ByteVector three;
  reader->Read(M("V"), one);
  reader->Read(M("W"), three);
  EXPECT_EQ(one, ByteVector{0x41});
  EXPECT_EQ(three, (ByteVector{0x41, 0x42, 0x43}));
}

TEST(XmlPacketHostile, AContainerOfManyItemsIsReadInLinearTime) {
  // Each item is the next unread child, so a reader that searched the
  // children from the start for every item would take minutes here.
  constexpr uint32_t Count = 200000;
  std::string inner = "<F><vector>";
  for (uint32_t i = 0; i < Count; ++i) inner += "<item>" + std::to_string(i) + "</item>";
  inner += "</vector></F>";
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<Deserializer> reader = Load(Packet(inner));
  reader->StartReadMetaInfo(M("F"));
  reader->StartReadMetaInfo(M("vector"));
  uint32_t read = 0;
  bool inOrder = true;
  while (reader->CurrentMetaInfo().Name == "item") {
    uint32_t value = 0;
    reader->Read(M("item"), value);
    inOrder = inOrder && value == read;
    ++read;
  }
  reader->FinishReadMetaInfo(M("vector"));
  reader->FinishReadMetaInfo(M("F"));
  EXPECT_EQ(read, Count);
  EXPECT_TRUE(inOrder);
  // A field the packet lacks costs one scan of the children, not more.
  EXPECT_EQ(CodeThrown([&] { reader->StartReadMetaInfo(M("missing")); }), ErrorMetadataInconsistent);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
