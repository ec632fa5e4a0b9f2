#pragma once

// A backup engine in memory, for tests: a chunk writer that records every
// chunk with the buffers written to it, a reader that replays chunks from
// bytes, and a callback that counts and cancels on request. Each double can
// be told to fail at a chosen point, so that tests reach every failure path
// of the streams.

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "file/backup_stream.h"
#include "file/error_codes.h"
#include "file/file.h"

namespace FileTesting {

using Bytes = std::vector<uint8_t>;

// ---- Little-endian payload building ----

inline void PutLE(Bytes& bytes, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}
inline void PutU16(Bytes& bytes, uint16_t value) { PutLE(bytes, value, 2); }
inline void PutU32(Bytes& bytes, uint32_t value) { PutLE(bytes, value, 4); }
inline void PutU64(Bytes& bytes, uint64_t value) { PutLE(bytes, value, 8); }
inline void PutText(Bytes& bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
}
inline void PutUnits(Bytes& bytes, const std::u16string& text) {
  for (const char16_t unit : text) {
    PutU16(bytes, unit);
  }
}
inline uint64_t GetLE(const Bytes& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width && offset + i < bytes.size(); ++i) {
    value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

// A 20-byte Windows backup stream record header, then name and data.
inline Bytes WindowsStreamRecord(uint32_t id, int64_t size, const Bytes& name = {},
                                 const Bytes& data = {}) {
  Bytes bytes;
  PutU32(bytes, id);
  PutU32(bytes, 0);
  PutU64(bytes, static_cast<uint64_t>(size));
  PutU32(bytes, static_cast<uint32_t>(name.size()));
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// ---- Chunk writer ----

// A chunk as the writer saw it.
struct RecordedChunk {
  uint32_t Type = 0;
  Bytes Payload;
  // The payload size of each buffer written, in order.
  std::vector<uint64_t> BufferSizes;
  bool Ended = false;
};

class RecordingChunkWriter;

// A chunk of the recording writer. It takes every buffer over unless told
// to leave them with the caller.
class RecordingChunk : public BackupChunk {
 public:
  RecordingChunk(RecordingChunkWriter& writer, size_t index) : Writer(writer), Index(index) {}
  ~RecordingChunk() override;

  std::unique_ptr<raw_data> Allocate(uint64_t size) override;
  void WriteBuffer(std::unique_ptr<raw_data>& buffer) override;

 private:
  RecordingChunkWriter& Writer;
  size_t Index;
};

class RecordingChunkWriter : public BackupChunkWriter {
 public:
  std::unique_ptr<BackupChunk> CreateChunk(uint32_t type) override {
    if (FailCreateOfType && *FailCreateOfType == type) {
      SetLastError(Common::Error(FileErrorWrite, u"no chunk", TALVERN_LOCATION));
      return nullptr;
    }
    Chunks.push_back(RecordedChunk{type, {}, {}, false});
    ++OpenChunks;
    return std::make_unique<RecordingChunk>(*this, Chunks.size() - 1);
  }

  // The types in the order the chunks were created.
  std::vector<uint32_t> Types() const {
    std::vector<uint32_t> types;
    for (const RecordedChunk& chunk : Chunks) {
      types.push_back(chunk.Type);
    }
    return types;
  }
  // The one chunk of the type; null when there is none (or more than one).
  const RecordedChunk* Find(uint32_t type) const {
    const RecordedChunk* found = nullptr;
    for (const RecordedChunk& chunk : Chunks) {
      if (chunk.Type == type) {
        if (found != nullptr) {
          return nullptr;
        }
        found = &chunk;
      }
    }
    return found;
  }

  std::vector<RecordedChunk> Chunks;
  int OpenChunks = 0;
  // Buffers allocated and not yet destroyed, by whoever holds them.
  int LiveBuffers = 0;
  // Where the allocator puts the payload within the buffer's data.
  uint64_t PayloadOffset = 16;
  // The chunk leaves the buffers it is given with the caller.
  bool LeaveBuffers = false;
  // CreateChunk of this type gives null with an error in the writer.
  std::optional<uint32_t> FailCreateOfType;
  // The write of the n-th buffer (counting from 1, over all chunks) fails
  // with an error in the chunk.
  std::optional<int> FailWriteNumber;
  // Allocate gives null from this call on (counting from 1).
  std::optional<int> FailAllocateNumber;
  int Writes = 0;
  int Allocations = 0;
};

// A buffer that tells the writer when it goes.
class CountedBuffer : public raw_data {
 public:
  explicit CountedBuffer(int& live) : Live(live) { ++Live; }
  ~CountedBuffer() override { --Live; }

 private:
  int& Live;
};

inline RecordingChunk::~RecordingChunk() {
  Writer.Chunks[Index].Ended = true;
  --Writer.OpenChunks;
}

inline std::unique_ptr<raw_data> RecordingChunk::Allocate(uint64_t size) {
  ++Writer.Allocations;
  if (Writer.FailAllocateNumber && Writer.Allocations >= *Writer.FailAllocateNumber) {
    return nullptr;
  }
  auto buffer = std::make_unique<CountedBuffer>(Writer.LiveBuffers);
  buffer->Data = std::make_unique<uint8_t[]>(size + Writer.PayloadOffset);
  buffer->Size = size;
  buffer->Offset = Writer.PayloadOffset;
  return buffer;
}

inline void RecordingChunk::WriteBuffer(std::unique_ptr<raw_data>& buffer) {
  ++Writer.Writes;
  if (Writer.FailWriteNumber && Writer.Writes == *Writer.FailWriteNumber) {
    SetLastError(Common::Error(FileErrorDiskFull, u"chunk refused", TALVERN_LOCATION));
    return;
  }
  RecordedChunk& chunk = Writer.Chunks[Index];
  chunk.Payload.insert(chunk.Payload.end(), buffer->Payload(), buffer->Payload() + buffer->Size);
  chunk.BufferSizes.push_back(buffer->Size);
  SetLastError(Common::Error());
  if (!Writer.LeaveBuffers) {
    buffer.reset();
  }
}

// ---- Chunk reader ----

// A readable chunk over bytes. It gives at most PieceSize bytes per Read
// (to show that callers loop) and can fail once FailAt bytes were read.
class ByteChunkFile : public i_file {
 public:
  explicit ByteChunkFile(Bytes bytes) : Contents(std::move(bytes)) {}
  ~ByteChunkFile() override {
    if (Destroyed != nullptr) {
      ++*Destroyed;
    }
  }

  void Read(void* buffer, uint64_t size, uint64_t& done) override {
    done = 0;
    if (HasError()) {
      return;
    }
    if (FailAt && Position >= *FailAt) {
      SetLastError(Common::Error(FileErrorRead, u"chunk read failed", TALVERN_LOCATION));
      return;
    }
    uint64_t count = std::min<uint64_t>(size, Contents.size() - Position);
    count = std::min<uint64_t>(count, PieceSize);
    if (FailAt) {
      count = std::min<uint64_t>(count, *FailAt - Position);
    }
    if (count > 0) {
      std::memcpy(buffer, Contents.data() + Position, count);
    }
    Position += count;
    TotalRead += count;
    done = count;
  }

  Bytes Contents;
  uint64_t Position = 0;
  uint64_t PieceSize = UINT64_MAX;
  std::optional<uint64_t> FailAt;
  uint64_t TotalRead = 0;
  int* Destroyed = nullptr;
};

// One chunk to replay.
struct ReplayChunk {
  uint8_t Type;
  Bytes Payload;
  uint64_t PieceSize = UINT64_MAX;
  std::optional<uint64_t> FailAt = std::nullopt;
};

class ReplayChunkReader : public RestoreChunkReader {
 public:
  ReplayChunkReader() = default;
  ReplayChunkReader(std::initializer_list<ReplayChunk> chunks) : Pending(chunks) {}

  std::unique_ptr<i_file> NextChunk(uint8_t& type) override {
    ++Calls;
    if (Pending.empty()) {
      return nullptr;
    }
    ReplayChunk next = std::move(Pending.front());
    Pending.pop_front();
    type = next.Type;
    auto file = std::make_unique<ByteChunkFile>(std::move(next.Payload));
    file->PieceSize = next.PieceSize;
    file->FailAt = next.FailAt;
    file->Destroyed = &DestroyedChunks;
    ++Handed;
    return file;
  }

  void Add(uint8_t type, Bytes payload) {
    Pending.push_back(ReplayChunk{type, std::move(payload), UINT64_MAX, std::nullopt});
  }

  std::deque<ReplayChunk> Pending;
  int Calls = 0;
  int Handed = 0;
  int DestroyedChunks = 0;
};

// ---- Callback ----

class RecordingCallback : public BackupCallback {
 public:
  void ReportProgress(uint64_t count) override { Progress.push_back(count); }
  bool IsCanceled() override {
    ++CancelChecks;
    return CancelAtCheck && CancelChecks >= *CancelAtCheck;
  }
  uint32_t AskSecurityFailure(Common::Error error, const char16_t* path) override {
    Questions.push_back(std::move(error));
    Paths.emplace_back(path == nullptr ? u"" : path);
    return Answer;
  }

  std::vector<uint64_t> Progress;
  int CancelChecks = 0;
  // IsCanceled answers true from this call on (counting from 1).
  std::optional<int> CancelAtCheck;
  uint32_t Answer = 2;
  std::vector<Common::Error> Questions;
  std::vector<std::u16string> Paths;
};

// A stream record for a backup or restore.
inline backup_stream_record BackupStream(BackupChunkWriter& writer,
                                         BackupCallback* callback = nullptr, uint32_t flags = 0) {
  backup_stream_record stream{};
  stream.Writer = &writer;
  stream.Callback = callback;
  stream.Flags = flags;
  return stream;
}
inline backup_stream_record RestoreStream(RestoreChunkReader& reader,
                                          BackupCallback* callback = nullptr, uint32_t flags = 0) {
  backup_stream_record stream{};
  stream.Reader = &reader;
  stream.Callback = callback;
  stream.Flags = flags;
  return stream;
}

}  // namespace FileTesting
