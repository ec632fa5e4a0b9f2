#pragma once

// A readable, writable, seekable file whose contents live in one growable
// buffer in memory. Code that writes through the file interfaces (the XML
// writer above all) produces its output here first; the owner then takes
// the bytes with GetData and GetSize. It never touches the file system.
//
// A memory file holds at most MemoryFileCap bytes (1 GiB). A write that
// would cross the cap is cut at it and one at or beyond the cap writes
// nothing; neither records an error, so the caller compares done with the
// size it asked for. Truncate to more than the cap records 0x40003.
//
// The position may hold any value, negative or past the end: seeks neither
// check it nor record errors. A read outside the contents gives 0 bytes and
// no error; a write past the end fills the gap with zero bytes.
//
// Like every file, it keeps its failures in the last error: Read, Write and
// Truncate do nothing (done is 0) while an error is held; seeks, GetSize
// and GetData still answer. Running out of memory while growing records
// 0x40006 and leaves contents and position as they were. Locks and control
// codes are not supported (the interfaces' defaults, file/file.h).
//
// No lock: one thread at a time.

#include <cstdint>
#include <memory>

#include "file/file.h"

namespace Common {

inline constexpr uint64_t MemoryFileCap = 0x40000000;

class MemoryFile : public rio_file {
 public:
  // The first byte of the contents, or null when the file is empty. Valid
  // until the next Write or Truncate or the file's destruction.
  virtual const uint8_t* GetData() = 0;
};

// A new, empty memory file (size 0, position 0, no error); null only when
// the object itself cannot be allocated.
std::unique_ptr<MemoryFile> CreateMemoryFile();

}  // namespace Common
