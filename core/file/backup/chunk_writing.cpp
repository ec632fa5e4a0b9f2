// The steps that every chunk of a backup repeats.
#include "backup/chunk_writing.h"

#include <cstring>

#include "file/error_codes.h"
#include "file/file_utilities.h"

// Creation, allocation and writing pass their failures up as returned errors. WriteWordChunk
// encodes its value and calls WriteSingleBufferChunk, which gets a chunk from CreateChunk, fills
// one buffer and hands it to WriteChunkBuffer. That last step leaves the caller's buffer pointer
// null on success and on failure alike.
Common::Error WriteChunkBuffer(BackupChunk& chunk, std::unique_ptr<raw_data>& buffer) {
  chunk.WriteBuffer(buffer);
  buffer.reset();
  return chunk.TakeLastError();
}

std::unique_ptr<BackupChunk> CreateChunk(BackupChunkWriter& writer, uint32_t type,
                                         Common::Error& error) {
  std::unique_ptr<BackupChunk> chunk = writer.CreateChunk(type);
  if (chunk) {
    error = Common::NoError;
    return chunk;
  }
  // A writer that fails without saying why must still end the backup.
  error = TakeLastError(writer);
  if (!error) {
    error = MakeFileError(FileErrorWrite, TALVERN_LOCATION);
  }
  return chunk;
}

Common::Error WriteSingleBufferChunk(BackupChunkWriter& writer, uint32_t type, const uint8_t* bytes,
                                     size_t size, Common::ErrorLocation location) {
  Common::Error error;
  const std::unique_ptr<BackupChunk> chunk = CreateChunk(writer, type, error);
  // From here on the local pointer owns the chunk, so each return below also destroys it.
  if (!chunk) {
    return error;
  }
  std::unique_ptr<raw_data> buffer = chunk->Allocate(size);
  if (!buffer) {
    return MakeFileError(FileErrorNotEnoughMemory, location);
  }
  std::memcpy(buffer->Payload(), bytes, size);
  buffer->Size = size;
  return WriteChunkBuffer(*chunk, buffer);
}

Common::Error WriteWordChunk(BackupChunkWriter& writer, uint32_t type, uint32_t value,
                             Common::ErrorLocation location) {
  uint8_t word[4];
  // Low byte first: 0x01020304 is stored as 04 03 02 01, whatever the byte order of the host.
  StoreLittleEndian(word, value, 4);
  return WriteSingleBufferChunk(writer, type, word, sizeof word, location);
}
