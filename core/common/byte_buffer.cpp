/*
 * Implements growth, patching and hand-over of a heap array, keeping Size at or below Capacity
 * throughout.
 */
#include "byte_buffer.h"

#include <cstring>
#include <new>

namespace Common {

bool DynamicBuffer::Append(const void* data, size_t size) {
  if (size > Capacity - Size) {
    // Keeps the sum below from wrapping to a small capacity.
    if (size > SIZE_MAX - Size) {
      throw std::bad_alloc();
    }
    size_t needed = Size + size;
    size_t grown = Capacity + Capacity / 2;
    size_t capacity = needed > grown ? needed : grown;
    // Default-initialised: only the written part is ever read.
    auto larger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    // On the first growth Data is null, which memcpy must not be given.
    if (Size) {
      std::memcpy(larger.get(), Data.get(), Size);
    }
    Data = std::move(larger);
    Capacity = capacity;
  }
  if (size) {
    if (data) {
      std::memcpy(Data.get() + Size, data, size);
    } else {
      std::memset(Data.get() + Size, 0, size);
    }
  }
  Size += size;
  return true;
}

bool DynamicBuffer::Overwrite(size_t position, const void* data, size_t size) {
  // Testing position first keeps the subtraction from wrapping.
  if (position > Size || size > Size - position || !data) {
    return false;
  }
  if (size) {
    std::memcpy(Data.get() + position, data, size);
  }
  return true;
}

std::unique_ptr<uint8_t[]> DynamicBuffer::Release() {
  Size = 0;
  Capacity = 0;
  // The move leaves Data null, matching the zeroed capacity, so the next Append allocates afresh.
  return std::move(Data);
}

}  // namespace Common
