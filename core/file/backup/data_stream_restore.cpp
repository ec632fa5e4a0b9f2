// Copying contents chunks into the restored file: plain bytes, and Windows
// backup streams with their data and sparse blocks.
#include "backup/data_stream_restore.h"

#include <algorithm>
#include <cstdint>

#include "backup/little_endian.h"
#include "backup/restore.h"
#include "file/error_codes.h"
#include "file/file_utilities.h"

namespace {

// Every piece moves through one buffer of this size.
constexpr uint64_t PieceSize = 16384;
using Piece = uint8_t[PieceSize];

bool IsCanceled(BackupCallback* callback) { return callback != nullptr && callback->IsCanceled(); }

// Writes the piece exactly; a target that takes fewer bytes records 0x40004
// itself (in Write). The target's error, taken, or success.
Common::Error WritePiece(ro_file& target, const uint8_t* piece, uint64_t size) {
  Write(target, piece, size);
  return target.HasError() ? TakeLastError(target) : Common::Error();
}

// Moves count bytes of source through buffer in pieces: into target, or
// nowhere when target is null (a stream skipped). Cancellation is tested
// before each piece and, for a copy, again after its read; a cancel is
// reported at canceledAt. Each exact read stops at the source's end, so the
// cost follows the bytes there are, not the count declared.
Common::Error MovePieces(i_file& source, ro_file* target, uint64_t count, Piece& buffer,
                         BackupCallback* callback, Common::ErrorLocation canceledAt) {
  while (count > 0) {
    if (IsCanceled(callback)) {
      return MakeFileError(FileErrorCanceled, canceledAt);
    }
    const uint64_t piece = std::min(count, PieceSize);
    Read(source, buffer, piece);
    if (source.HasError()) {
      return TakeLastError(source);
    }
    count -= piece;
    if (target == nullptr) {
      continue;
    }
    if (IsCanceled(callback)) {
      return MakeFileError(FileErrorCanceled, canceledAt);
    }
    if (Common::Error error = WritePiece(*target, buffer, piece)) {
      return error;
    }
    if (callback != nullptr) {
      callback->ReportProgress(piece);
    }
  }
  return Common::Error();
}

windows_stream_header DecodeHeader(const uint8_t (&bytes)[WindowsStreamHeaderSize]) {
  windows_stream_header header{};
  header.Id = static_cast<uint32_t>(LoadLittleEndian(bytes, 4));
  header.Attributes = static_cast<uint32_t>(LoadLittleEndian(bytes + 4, 4));
  header.Size = static_cast<int64_t>(LoadLittleEndian(bytes + 8, 8));
  header.NameSize = static_cast<uint32_t>(LoadLittleEndian(bytes + 16, 4));
  return header;
}

}  // namespace

Common::Error RestorePlainStream(i_file& source, ro_file& target, int64_t limit,
                                 BackupCallback* callback) {
  Piece buffer;
  int64_t total = 0;
  for (;;) {
    if (IsCanceled(callback)) {
      return MakeFileError(FileErrorCanceled, TALVERN_LOCATION);
    }
    const uint64_t wanted =
        total < limit ? std::min(static_cast<uint64_t>(limit - total), PieceSize) : 0;
    uint64_t count = 0;
    if (wanted > 0) {
      source.Read(buffer, wanted, count);
    }
    if (source.HasError()) {
      return TakeLastError(source);
    }
    // A source that claims more than it was asked for still filled no more
    // than the buffer.
    count = std::min(count, wanted);
    if (count == 0) {
      return Common::Error();
    }
    if (IsCanceled(callback)) {
      return MakeFileError(FileErrorCanceled, TALVERN_LOCATION);
    }
    if (Common::Error error = WritePiece(target, buffer, count)) {
      return error;
    }
    total += static_cast<int64_t>(count);
    if (callback != nullptr) {
      callback->ReportProgress(count);
    }
    if (total >= limit) {
      return Common::Error();
    }
  }
}

Common::Error RestoreWindowsStream(RestoreHelpers::RestoreChunkProcessor& processor,
                                   std::unique_ptr<i_file> source, ro_file& target,
                                   BackupCallback* callback) {
  Piece buffer;
  // Both are file positions within [0, INT64_MAX]: written-to is where the
  // target stands, end the end of the last block placed (its hole included).
  int64_t writtenTo = 0;
  int64_t end = 0;
  for (;;) {
    uint8_t headerBytes[WindowsStreamHeaderSize];
    uint64_t headerCount = 0;
    source->Read(headerBytes, WindowsStreamHeaderSize, headerCount);
    if (source->HasError()) {
      return TakeLastError(*source);
    }
    if (headerCount == 0) {
      if (writtenTo < end) {
        // The last block ended in a hole: one byte written at its end gives
        // the file its full length.
        target.SeekCur(end - writtenTo - 1);
        if (target.HasError()) {
          return TakeLastError(target);
        }
        const uint8_t zero = 0;
        return WritePiece(target, &zero, 1);
      }
      return Common::Error();
    }
    if (headerCount < WindowsStreamHeaderSize) {
      // A source may split its bytes however it likes: only its end cuts a
      // header short (0x40002 from the exact read).
      Read(*source, headerBytes + headerCount, WindowsStreamHeaderSize - headerCount);
      if (source->HasError()) {
        return TakeLastError(*source);
      }
    }
    const windows_stream_header header = DecodeHeader(headerBytes);

    const Common::Error native = processor.ProcessWinntStream(*source, header, callback);
    if (native.IsEmpty()) {
      continue;
    }
    if (native.GetCode() != FileErrorNotSupported) {
      return native;
    }

    // The size comes from the archive: a negative one is no count of bytes.
    if (header.Size < 0) {
      return MakeFileError(FileErrorCorrupted, TALVERN_LOCATION);
    }
    int64_t offset = 0;
    int64_t length = 0;
    if (header.Id == WindowsStreamData && header.NameSize == 0) {
      length = header.Size;
    } else if (header.Id == WindowsStreamSparseBlock && header.NameSize == 0) {
      if (header.Size <= 7) {
        return MakeFileError(FileErrorCorrupted, TALVERN_LOCATION);
      }
      uint8_t offsetBytes[8];
      Read(*source, offsetBytes, sizeof offsetBytes);
      if (source->HasError()) {
        return TakeLastError(*source);
      }
      offset = static_cast<int64_t>(LoadLittleEndian(offsetBytes, 8));
      length = header.Size - 8;
    } else {
      // Named streams and every other kind are skipped, name and data. A
      // stream holds at most INT64_MAX bytes, name included; a declared size
      // beyond the chunk ends in the chunk's end.
      if (header.Size > INT64_MAX - static_cast<int64_t>(header.NameSize)) {
        return MakeFileError(FileErrorCorrupted, TALVERN_LOCATION);
      }
      const uint64_t skipped = static_cast<uint64_t>(header.Size) + header.NameSize;
      if (Common::Error error =
              MovePieces(*source, nullptr, skipped, buffer, callback, TALVERN_LOCATION)) {
        return error;
      }
      continue;
    }

    // Blocks come in increasing, non-overlapping order, at offsets a file
    // can hold, and end no later than INT64_MAX.
    if (offset < 0 || end > offset || length < 0 || length > INT64_MAX - offset) {
      return MakeFileError(FileErrorCorrupted, TALVERN_LOCATION);
    }
    end = offset + length;
    if (length == 0) {
      continue;
    }
    if (writtenTo < offset) {
      // Seeking past the written bytes leaves a hole instead of zeros.
      target.SeekCur(offset - writtenTo);
      if (target.HasError()) {
        return TakeLastError(target);
      }
    }
    if (Common::Error error = MovePieces(*source, &target, static_cast<uint64_t>(length), buffer,
                                         callback, TALVERN_LOCATION)) {
      return error;
    }
    writtenTo = end;
  }
}
