/*
 * Pins the wire form of packet headers and channel ids by encoding known values, comparing them
 * with literal bytes and decoding them again.
 */
#include "network/session_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Network::SessionPacketHeader;
using Network::SessionPacketType;

// Headers and ids as they stand on the wire, written out by hand.
TEST(SessionPacket, HeadersAndIdsAreLittleEndian) {
  struct Case {
    uint16_t type;
    uint32_t length;
    std::vector<uint8_t> bytes;
  };
  // The third row has a different value in every byte, so a swapped or dropped byte shows; the
  // last fills both fields to their maximum.
  const Case cases[] = {
      {1, 0, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {6, 0x0A, {0x06, 0x00, 0x0A, 0x00, 0x00, 0x00}},
      {0x0102, 0x12345678, {0x02, 0x01, 0x78, 0x56, 0x34, 0x12}},
      {0xFFFF, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    uint8_t bytes[Network::SessionPacketHeaderSize];
    Network::EncodeSessionPacketHeader(SessionPacketHeader{c.type, c.length}, bytes);
    // Decoding the encoder's own output would also pass if both sides shared a wrong byte order;
    // this comparison rules that out.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes), c.bytes);
    const SessionPacketHeader decoded = Network::DecodeSessionPacketHeader(bytes);
    EXPECT_EQ(decoded.Type, c.type);
    EXPECT_EQ(decoded.Length, c.length);
  }
  uint8_t id[4];
  Network::EncodeChannelID(0x01020304, id);
  EXPECT_EQ(std::vector<uint8_t>(id, id + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(Network::DecodeChannelID(id), 0x01020304u);
  // The number itself goes on the wire, so renumbering the enum must fail here.
  EXPECT_EQ(static_cast<uint16_t>(SessionPacketType::KeepAlive), 7);
}

}  // namespace
