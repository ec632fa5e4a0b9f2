#pragma once

// The serialized form of errors as byte vectors, for tests that compare it
// with bytes laid out by hand (testing/error_bytes.h).

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/serialized_error.h"

namespace SerializedErrorTesting {

// The chain DeserializeError rebuilds from exactly these bytes.
inline Common::Error ReadSerialized(const std::vector<uint8_t>& bytes) {
  return Common::DeserializeError(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The bytes SerializeError writes for the chain.
inline std::vector<uint8_t> WriteSerialized(const Common::Error& error) {
  uint32_t size = 0;
  const auto bytes = Common::SerializeError(error, size);
  return std::vector<uint8_t>(bytes.get(), bytes.get() + size);
}

// The number of nodes of the chain, 0 for the empty error.
inline int ChainLength(const Common::Error& error) {
  int length = 0;
  for (const Common::ErrorNode* node = error.GetNode(); node; node = node->Reason) ++length;
  return length;
}

}  // namespace SerializedErrorTesting
