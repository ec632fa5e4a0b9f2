#pragma once

// A growable byte buffer, the scratch space in which error blocks and their
// serialized form are built.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Common {

// Bytes written front to back, with room to patch what was written earlier
// (a table of positions that is filled in once the data behind it is known).
class Buffer {
 public:
  // Appends size bytes from data; a null data appends size zero bytes.
  // Returns true; running out of memory throws std::bad_alloc.
  virtual bool Append(const void* data, size_t size) = 0;
  // Replaces size bytes at position with data. The range must lie within what
  // was already appended; a range outside it changes nothing and gives false.
  virtual bool Overwrite(size_t position, const void* data, size_t size) = 0;
  // The number of bytes appended so far.
  virtual size_t GetSize() const = 0;
  virtual ~Buffer() = default;
};

// A Buffer over one heap array that it owns. Growth goes to the larger of the
// size needed and one and a half times the current capacity, so appending n
// bytes one at a time costs O(n). Used by one thread at a time.
class DynamicBuffer final : public Buffer {
 public:
  DynamicBuffer() = default;
  DynamicBuffer(const DynamicBuffer&) = delete;
  DynamicBuffer& operator=(const DynamicBuffer&) = delete;

  bool Append(const void* data, size_t size) override;
  bool Overwrite(size_t position, const void* data, size_t size) override;
  size_t GetSize() const override { return Size; }

  // The bytes written so far; null while nothing was ever allocated.
  const uint8_t* GetData() const { return Data.get(); }
  // Forgets the content but keeps the capacity, for building the next item.
  void Clear() { Size = 0; }
  // Hands the array (GetSize() bytes of content) to the caller and leaves the
  // buffer empty, with no capacity.
  std::unique_ptr<uint8_t[]> Release();

 private:
  std::unique_ptr<uint8_t[]> Data;
  size_t Size = 0;
  size_t Capacity = 0;
};

}  // namespace Common
