#pragma once

// The typed value of a setting: six alternatives whose index is the value
// type, each stored in the key files under its type name.

#include <cstdint>
#include <variant>
#include <vector>

#include "common/text.h"

namespace Common {

// Index 5: bytes that carry a type tag of their own.
struct TypedBinaryValue {
  uint32_t Type = 0;
  std::vector<uint8_t> Bytes;
  friend bool operator==(const TypedBinaryValue&, const TypedBinaryValue&) = default;
};

}  // namespace Common

// "TString", "TMultiString", "Tdword", "Tqword", "TBinaryValue",
// "TTypedBinaryValue", in this order.
using RegistryValue = std::variant<String, std::vector<String>, uint32_t, uint64_t,
                                   std::vector<uint8_t>, Common::TypedBinaryValue>;
