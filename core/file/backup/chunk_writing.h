#pragma once

// The steps that every chunk of a backup repeats: handing a buffer to a chunk, and writing a small
// chunk that is one buffer long.
//
// Every function returns the outcome as an error and leaves no error behind
// in the writer or chunk it used; the chunk is ended before the function
// returns. Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "backup/little_endian.h"
#include "common/error.h"
#include "file/backup_stream.h"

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
// The same for a chunk that is one 32-bit little-endian word.
Common::Error WriteWordChunk(BackupChunkWriter& writer, uint32_t type, uint32_t value,
                             Common::ErrorLocation location);
