#pragma once

// The chunk streams between a POSIX directory and a backup engine outside
// this library.
//
// The engine sends "BKUP" to the directory that holds an entry, with a
// backup_record that carries its chunk writer: the directory describes the
// entry as typed chunks (attribute word, contents, times, node record,
// extended attributes, inode flags) and hands each to the writer. Later it
// sends "RSTR" with a chunk reader, and the directory recreates the entry
// from the same chunks. The engine implements every class below; this
// library only calls them, on the thread that sent the code, and borrows
// them for that one call.
//
// The record and the classes cross the boundary to the engine, so their
// layout is fixed: the record's field offsets are asserted below, and the
// order of the virtual operations in each class is part of the contract.
//
// Chunk payloads are little-endian; times are milliseconds since
// 1970-01-01 00:00 UTC.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "file/control_code.h"
#include "file/dir.h"
#include "file/file.h"

// A buffer handed between this library and the engine. The payload is the
// Size bytes from data + Offset; the allocator chooses Offset (to leave
// room for a header of its own, say).
class raw_data {
 public:
  virtual ~raw_data() = default;

  uint8_t* Payload() { return Data.get() + Offset; }
  const uint8_t* Payload() const { return Data.get() + Offset; }

  std::unique_ptr<uint8_t[]> Data;
  // Allocate sets it to the size asked for; whoever fills the payload sets
  // it to the number of bytes filled.
  uint64_t Size = 0;
  uint64_t Offset = 0;
};

// The writing face of a chunk, first base of BackupChunk.
class backup_chunk_output {
 public:
  // Destroying the chunk ends it.
  virtual ~backup_chunk_output() = default;
  // Never called by this library; keeps its slot.
  virtual void Reserved() {}
  // Appends the buffer's payload to the chunk. The chunk may take the
  // buffer over (buffer is null afterwards); otherwise the caller frees it.
  // The outcome, success included, is the chunk's last error.
  virtual void WriteBuffer(std::unique_ptr<raw_data>& buffer) = 0;

  const Common::Error& GetLastError() const { return LastError; }
  bool HasError() const { return !LastError.IsEmpty(); }
  void SetLastError(Common::Error error) { LastError = std::move(error); }
  // The last error, leaving success behind.
  Common::Error TakeLastError() { return std::exchange(LastError, Common::Error()); }

 private:
  Common::Error LastError;
};

// The buffer allocator, second base of BackupChunk.
class backup_buffer_allocator {
 public:
  // A buffer whose payload holds size bytes, Size set to size; null when it
  // cannot be had.
  virtual std::unique_ptr<raw_data> Allocate(uint64_t size) = 0;

 protected:
  ~backup_buffer_allocator() = default;
};

// One chunk being written. Its payload is the concatenation of the payloads
// of the buffers written to it.
class BackupChunk : public backup_chunk_output, public backup_buffer_allocator {};

// Makes the chunks of a backup. Its last error explains a failure.
class BackupChunkWriter : public virtual file_object {
 public:
  // A new chunk of the type (chunk_type below), or null with the reason in
  // the writer's last error.
  virtual std::unique_ptr<BackupChunk> CreateChunk(uint32_t type) = 0;
};

// The engine's optional callback of a backup or restore.
class BackupCallback {
 public:
  virtual ~BackupCallback() = default;
  // The running count of bytes copied: on backup the total of the chunk so
  // far, on restore the size of the piece just written.
  virtual void ReportProgress(uint64_t count) = 0;
  // Asked between pieces; true ends the call with 0x4000F "Canceled.".
  virtual bool IsCanceled() = 0;
  // Restore only: the owner or permissions of the entry at path could not
  // be set (error 0x40023 with the failure as reason). The answer: 0 fails
  // the restore, 2 accepts the entry as it is, anything else continues.
  virtual uint32_t AskSecurityFailure(Common::Error error, const char16_t* path) = 0;
};

// Hands back the chunks of one entry on restore.
class RestoreChunkReader {
 public:
  virtual ~RestoreChunkReader() = default;
  // Never called by this library; keeps its slot.
  virtual void Reserved() {}
  // The next chunk, its payload read from the file, and its type; null when
  // the entry has no more chunks.
  virtual std::unique_ptr<i_file> NextChunk(uint8_t& type) = 0;
};

// The chunk types.
inline constexpr uint32_t ChunkTypeAttributeWord = 1;
inline constexpr uint32_t ChunkTypeWindowsStream = 2;
inline constexpr uint32_t ChunkTypeUndefined = 3;
inline constexpr uint32_t ChunkTypeContents = 4;
inline constexpr uint32_t ChunkTypeTimes = 5;
inline constexpr uint32_t ChunkTypeNode = 6;
inline constexpr uint32_t ChunkTypeExtendedAttributes = 7;
inline constexpr uint32_t ChunkTypeInodeFlags = 8;
inline constexpr uint32_t ChunkTypeMfnValue = 10;

// The attribute word's directory bit.
inline constexpr uint32_t AttributeWordDirectory = 0x10;

// Backup flags: no contents chunk; data only (no attribute word, times or
// node chunk).
inline constexpr uint32_t BackupFlagNoData = 4;
inline constexpr uint32_t BackupFlagDataOnly = 8;
// Restore flag: the times of chunk 5 are not applied.
inline constexpr uint32_t RestoreFlagNoTimes = 2;

// The part of the record from its offset 8 on, which the directory passes
// to the stream functions.
struct backup_stream_record {
  union {
    BackupChunkWriter* Writer;   // "BKUP"
    RestoreChunkReader* Reader;  // "RSTR"
  };
  BackupCallback* Callback = nullptr;  // null: no progress, no cancellation
  uint32_t Flags = 0;
};

// The operand record of "BKUP" and "RSTR".
struct backup_record {
  control_code_record Control;
  backup_stream_record Stream;
  union {
    // "BKUP": the entry's identifier; null is the directory itself.
    const file_identifier* Identifier;
    // "RSTR": the entry's name, zero-terminated.
    const char16_t* Name;
  };
};

static_assert(std::is_standard_layout_v<backup_record>);
static_assert(offsetof(backup_record, Stream) == 8);
static_assert(offsetof(backup_record, Stream) + offsetof(backup_stream_record, Callback) == 16);
static_assert(offsetof(backup_record, Stream) + offsetof(backup_stream_record, Flags) == 24);
static_assert(offsetof(backup_record, Identifier) == 32 && offsetof(backup_record, Name) == 32);
static_assert(sizeof(backup_record) == 40);
