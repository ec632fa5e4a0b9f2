#pragma once

// A read-only file over a block of memory that its caller owns: how packet
// bytes reach the XML loader without being copied first.
//
// The block is borrowed and must outlive the file. The position is a plain
// signed number that seeks set without checking it, so it may stand before
// the start or past the end; a read there gives 0 bytes. The file records no
// errors of its own. As every file, it reads nothing while its last error is
// set. Size, rewind, locks and control codes are the interfaces' defaults
// (file/file.h): the size comes out by seeking, locks and control codes are
// "not supported". One thread at a time.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "file/file.h"

template <typename Unit>
class buf_ifile final : public ri_file {
  // Counts and positions are in bytes.
  static_assert(sizeof(Unit) == 1);

 public:
  // size bytes at block (null only with size 0), position 0.
  buf_ifile(const Unit* block, uint64_t size) : Block(block), Size(size) {}

  void Read(void* buffer, uint64_t count, uint64_t& done) override {
    done = 0;
    if (HasError() || Position < 0 || static_cast<uint64_t>(Position) >= Size) {
      return;
    }
    const uint64_t start = static_cast<uint64_t>(Position);
    const uint64_t length = std::min(count, Size - start);
    if (length != 0) {
      std::memcpy(buffer, Block + start, length);
    }
    Position += static_cast<int64_t>(length);
    done = length;
  }

  // Positions wrap as unsigned numbers do, so no offset overflows.
  uint64_t SeekSet(int64_t offset) override { return MoveTo(static_cast<uint64_t>(offset)); }
  uint64_t SeekCur(int64_t offset) override {
    return MoveTo(static_cast<uint64_t>(Position) + static_cast<uint64_t>(offset));
  }
  uint64_t SeekEnd(int64_t offset) override { return MoveTo(Size + static_cast<uint64_t>(offset)); }

 private:
  uint64_t MoveTo(uint64_t position) {
    Position = static_cast<int64_t>(position);
    return position;
  }

  const Unit* Block;
  int64_t Position = 0;
  uint64_t Size;
};
