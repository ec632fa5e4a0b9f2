#pragma once

// Packets as text for tests that compare them byte for byte, and the code of
// the Common::Error an operation throws.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "serialize/byte_buffers.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "serialize/xml_packet_deserializer.h"

namespace SerializeTesting {

inline constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// A whole packet as the serializer frames it, around inner.
inline std::string Packet(std::string_view inner) {
  std::string packet(ByteOrderMark);
  packet += "<XML_SERIALIZER>";
  packet += inner;
  packet += "</XML_SERIALIZER>";
  return packet;
}

// Finishes the packet and gives its bytes as text.
inline std::string Detach(Serialization::Serializer& serializer) {
  ByteVector bytes;
  serializer.DetachTo(bytes);
  return std::string(bytes.begin(), bytes.end());
}

inline std::unique_ptr<Serialization::Deserializer> Load(std::string_view bytes,
                                                         uint64_t initialVersion = 0) {
  return Serialization::CreateXMLPacketDeserializer(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                    bytes.size(), initialVersion);
}

// The code of the Common::Error that operation throws; 0 when it returns.
inline uint32_t CodeThrown(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
  return 0;
}

}  // namespace SerializeTesting
