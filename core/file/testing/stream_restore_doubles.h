#pragma once

// The other side of a contents copy in tests of the data stream restore:
// the file written to, and a processor that applies no Windows stream
// record itself unless told to.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "backup/data_stream_restore.h"
#include "backup/restore.h"
#include "common/error.h"
#include "file/error_codes.h"
#include "file/file.h"
#include "file/file_utilities.h"
#include "testing/backup_engine.h"

namespace FileTesting {

// A target in memory that records each write and seek, and fails or takes
// fewer bytes on request.
class RecordingTarget : public ro_file {
 public:
  void Write(const void* buffer, uint64_t size, uint64_t& done) override {
    done = 0;
    if (HasError()) {
      return;
    }
    ++WriteCalls;
    if (FailWriteAt && WriteCalls == *FailWriteAt) {
      SetLastError(Common::Error(FileErrorAccessDenied, u"write refused", TALVERN_LOCATION));
      return;
    }
    const uint64_t count = ShortWriteAt && WriteCalls == *ShortWriteAt ? size / 2 : size;
    // Far positions stand for a file that no test means to make.
    if (Position < 0 || static_cast<uint64_t>(Position) + count > (64u << 20)) {
      SetLastError(Common::Error(FileErrorWrite, u"too far", TALVERN_LOCATION));
      return;
    }
    const uint64_t stop = static_cast<uint64_t>(Position) + count;
    if (Contents.size() < stop) {
      Contents.resize(stop);
    }
    std::memcpy(Contents.data() + Position, buffer, count);
    Position = static_cast<int64_t>(stop);
    WriteSizes.push_back(count);
    done = count;
  }
  uint64_t SeekSet(int64_t offset) override { return MoveTo(offset, 0); }
  uint64_t SeekCur(int64_t offset) override {
    Seeks.push_back(offset);
    return MoveTo(offset, Position);
  }
  uint64_t SeekEnd(int64_t offset) override {
    return MoveTo(offset, static_cast<int64_t>(Contents.size()));
  }
  void Truncate(uint64_t length) override { Contents.resize(length); }

  Bytes Contents;
  int64_t Position = 0;
  std::vector<uint64_t> WriteSizes;
  // The offsets given to SeekCur.
  std::vector<int64_t> Seeks;
  int WriteCalls = 0;
  std::optional<int> FailWriteAt;
  std::optional<int> ShortWriteAt;
  bool FailSeek = false;

 private:
  uint64_t MoveTo(int64_t offset, int64_t base) {
    if (FailSeek || __builtin_add_overflow(base, offset, &Position)) {
      SetLastError(Common::Error(FileErrorSeek, u"seek refused", TALVERN_LOCATION));
      return 0;
    }
    return static_cast<uint64_t>(Position);
  }
};

// Answers 0x4000E for every record unless told to apply records of one id
// itself (reading name and data) or to fail.
class ProcessorDouble : public RestoreHelpers::RestoreChunkProcessor {
 public:
  Common::Error ProcessChunk(uint8_t, std::unique_ptr<i_file>&,
                             const backup_stream_record&) override {
    return MakeFileError(FileErrorNotSupported, TALVERN_LOCATION);
  }
  Common::Error DoRestore(const backup_stream_record&) override {
    return MakeFileError(FileErrorNotSupported, TALVERN_LOCATION);
  }
  Common::Error ProcessWinntStream(i_file& source, const windows_stream_header& header,
                                   BackupCallback*) override {
    Headers.push_back(header);
    if (ApplyId && header.Id == *ApplyId) {
      Bytes record(header.NameSize + static_cast<uint64_t>(header.Size));
      ::Read(source, record.data(), record.size());
      Applied.push_back(record);
      return TakeLastError(source);
    }
    if (!FailWith.IsEmpty()) {
      return FailWith;
    }
    return MakeFileError(FileErrorNotSupported, TALVERN_LOCATION);
  }

  std::vector<windows_stream_header> Headers;
  std::optional<uint32_t> ApplyId;
  std::vector<Bytes> Applied;
  Common::Error FailWith;
};

}  // namespace FileTesting
