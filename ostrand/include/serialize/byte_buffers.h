#pragma once

// The two byte containers that packets carry as Base64 values.

#include <cstdint>
#include <memory>
#include <vector>

// A growable byte array.
using ByteVector = std::vector<uint8_t>;

// A shared byte array with its size. The array is released when the last
// holder drops it; an empty buffer has a null array and size 0.
struct SharedByteBuffer {
  std::shared_ptr<uint8_t[]> Data;
  uint64_t Size = 0;
};
