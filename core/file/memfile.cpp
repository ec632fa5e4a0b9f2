// The memory file: one growable byte buffer behind the file interfaces.
#include "file/memfile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace Common {
namespace {

class MemoryFileImpl final : public MemoryFile {
 public:
  void Read(void* buffer, uint64_t size, uint64_t& done) override {
    done = 0;
    const int64_t length = static_cast<int64_t>(Buffer.size());
    if (HasError() || size == 0 || Position < 0 || Position >= length) {
      return;
    }
    const uint64_t count = std::min(size, static_cast<uint64_t>(length - Position));
    std::memcpy(buffer, Buffer.data() + Position, count);
    Position += static_cast<int64_t>(count);
    done = count;
  }

  const uint8_t* GetData() override { return Buffer.empty() ? nullptr : Buffer.data(); }

  // The sums wrap instead of overflowing: the position may take any value.
  uint64_t SeekSet(int64_t offset) override { return SetPosition(static_cast<uint64_t>(offset)); }
  uint64_t SeekCur(int64_t offset) override {
    return SetPosition(static_cast<uint64_t>(Position) + static_cast<uint64_t>(offset));
  }
  uint64_t SeekEnd(int64_t offset) override {
    return SetPosition(Buffer.size() + static_cast<uint64_t>(offset));
  }

  uint64_t GetSize() override { return Buffer.size(); }

  void Write(const void* buffer, uint64_t size, uint64_t& done) override {
    done = 0;
    if (HasError() || size == 0) {
      return;
    }
    // A negative position counts as beyond the cap.
    const uint64_t position = static_cast<uint64_t>(Position);
    if (position >= MemoryFileCap) {
      return;
    }
    const uint64_t count = std::min(size, MemoryFileCap - position);
    if (position + count > Buffer.size()) {
      // Growing past a gap fills it with zeros; on failure the buffer is
      // left as it was.
      try {
        Buffer.resize(position + count);
      } catch (const std::bad_alloc&) {
        SetLastError(MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION));
        return;
      }
    }
    std::memcpy(Buffer.data() + position, buffer, count);
    Position += static_cast<int64_t>(count);
    done = count;
  }

  // The position stays where it is, also when it now lies past the end.
  void Truncate(uint64_t length) override {
    if (HasError() || length == Buffer.size()) {
      return;
    }
    if (length > MemoryFileCap) {
      SetLastError(MakeFileError(FileErrorWrite, TALVERN_LOCATION));
      return;
    }
    try {
      Buffer.resize(length);
    } catch (const std::bad_alloc&) {
      SetLastError(MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION));
    }
  }

 private:
  uint64_t SetPosition(uint64_t position) {
    Position = static_cast<int64_t>(position);
    return position;
  }

  std::vector<uint8_t> Buffer;
  int64_t Position = 0;
};

}  // namespace

std::unique_ptr<MemoryFile> CreateMemoryFile() {
  return std::unique_ptr<MemoryFile>(new (std::nothrow) MemoryFileImpl());
}

}  // namespace Common
