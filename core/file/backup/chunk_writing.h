#pragma once

// The steps that every chunk of a backup repeats: storing little-endian
// fields, handing a buffer to a chunk, and writing a small chunk that is
// one buffer long.
//
// Every function returns the outcome as an error and leaves no error behind
// in the writer or chunk it used; the chunk is ended before the function
// returns. Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "file/backup_stream.h"

// Stores the width low bytes of value at at, lowest first.
inline void StoreLittleEndian(uint8_t* at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Writes buffer to chunk and frees it when the chunk left it with the
// caller: success, or the chunk's error taken out of it.
Common::Error WriteChunkBuffer(BackupChunk& chunk, std::unique_ptr<raw_data>& buffer);

// A new chunk of type in the writer, or null with the writer's error taken
// out into error (0x40003 "Error occurred while writing to the file." when
// the writer gives none).
std::unique_ptr<BackupChunk> CreateChunk(BackupChunkWriter& writer, uint32_t type,
                                         Common::Error& error);

// Creates a chunk of type, writes the size bytes as its one buffer and ends
// it. A writer that gives no chunk or a chunk in error gives the taken
// error; an allocator that gives no buffer 0x40006 "Not enough memory to
// complete the operation." at location.
Common::Error WriteSingleBufferChunk(BackupChunkWriter& writer, uint32_t type, const uint8_t* bytes,
                                     size_t size, Common::ErrorLocation location);
