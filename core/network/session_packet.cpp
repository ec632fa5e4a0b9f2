// The wire form of session packet headers and channel ids.
#include "network/session_packet.h"

namespace Network {
namespace {

// Shifting picks the bytes by value, so the result is lowest byte first whatever the host's own
// byte order: 0x12345678 is stored as 78 56 34 12. Needs room for four bytes.
void PutU32(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Each byte is widened to unsigned before its shift; left as a promoted int, a top byte of 0x80 or
// more would reach the sign bit.
uint32_t GetU32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

void EncodeSessionPacketHeader(const SessionPacketHeader& header,
                               uint8_t (&bytes)[SessionPacketHeaderSize]) {
  bytes[0] = static_cast<uint8_t>(header.Type);
  bytes[1] = static_cast<uint8_t>(header.Type >> 8);
  PutU32(header.Length, bytes + 2);
}

SessionPacketHeader DecodeSessionPacketHeader(const uint8_t (&bytes)[SessionPacketHeaderSize]) {
  SessionPacketHeader header;
  // Any 16-bit value passes through unchecked, so the caller must handle types it does not know.
  header.Type = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  header.Length = GetU32(bytes + 2);
  return header;
}

void EncodeChannelID(ChannelID id, uint8_t* bytes) { PutU32(id, bytes); }

ChannelID DecodeChannelID(const uint8_t* bytes) { return GetU32(bytes); }

}  // namespace Network
