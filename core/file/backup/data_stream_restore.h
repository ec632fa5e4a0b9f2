#pragma once

// Copying the payload of a contents chunk into the file being restored:
// plain bytes, or a Windows backup stream whose data and sparse blocks are
// placed at their offsets, holes made by seeking.

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "file/backup_stream.h"
#include "file/file.h"

namespace RestoreHelpers {
class RestoreChunkProcessor;
}

// The 20-byte header of a Windows backup stream record, read little-endian.
struct windows_stream_header {
  uint32_t Id;          // 1 data, 9 sparse block; others are skipped
  uint32_t Attributes;  // not used
  int64_t Size;         // bytes after the name
  uint32_t NameSize;    // bytes of the name
};
inline constexpr uint32_t WindowsStreamData = 1;
inline constexpr uint32_t WindowsStreamSparseBlock = 9;
inline constexpr uint64_t WindowsStreamHeaderSize = 20;

// Copies at most limit bytes (INT64_MAX: all of them) from source to the
// target's position, in pieces of at most 16384 bytes; cancellation is
// tested before each read and each write, progress reported per piece.
Common::Error RestorePlainStream(i_file& source, ro_file& target, int64_t limit,
                                 BackupCallback* callback);

// Applies one Windows backup stream read from source to target, which
// stands at position 0. Each record is first offered to the processor's
// ProcessWinntStream; the records it does not support (0x4000E) are applied
// here: the unnamed data stream and the sparse blocks in increasing,
// non-overlapping order, everything else skipped. The file gets the full
// length of its last block.
Common::Error RestoreWindowsStream(RestoreHelpers::RestoreChunkProcessor& processor,
                                   std::unique_ptr<i_file> source, ro_file& target,
                                   BackupCallback* callback);
