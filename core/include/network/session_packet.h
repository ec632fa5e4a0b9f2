#pragma once

// The bytes of a session on its stream: a six-byte header, little-endian
// {16-bit type, 32-bit payload length}, followed by the payload. No checksum,
// no sequence number, no padding.

#include <cstddef>
#include <cstdint>

namespace Network {

// Each side numbers its channels itself, from 1. 0 is never valid, and
// MaxChannelID is never issued.
using ChannelID = uint32_t;
inline constexpr ChannelID MaxChannelID = 0xFFFFFFFF;

enum class SessionPacketType : uint16_t {
  Close = 1,             // no payload: the session ends
  OpenChannel = 2,       // requester's id, then the opening data
  OpenChannelReply = 3,  // responder's new id, requester's id
  Stop = 4,              // sender's id: it sends no more on the channel
  StopAck = 5,           // sender's id: it released its end
  Data = 6,              // sender's id, then the data
  KeepAlive = 7,         // four zero bytes
};

inline constexpr size_t SessionPacketHeaderSize = 6;
// The most payload bytes a header can announce.
inline constexpr uint64_t MaxPacketLength = 0xFFFFFFFF;
// The most payload bytes of any packet but Data that a reader accepts.
inline constexpr uint32_t MaxControlPayloadSize = 256;

struct SessionPacketHeader {
  uint16_t Type = 0;
  uint32_t Length = 0;
};

void EncodeSessionPacketHeader(const SessionPacketHeader& header,
                               uint8_t (&bytes)[SessionPacketHeaderSize]);
SessionPacketHeader DecodeSessionPacketHeader(const uint8_t (&bytes)[SessionPacketHeaderSize]);

// A channel id in its four wire bytes, and back.
void EncodeChannelID(ChannelID id, uint8_t* bytes);
ChannelID DecodeChannelID(const uint8_t* bytes);

}  // namespace Network
