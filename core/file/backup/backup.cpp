// The attribute word, contents, times and node chunks of one directory
// entry, through the file model alone.
#include "backup/backup.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "backup/chunk_writing.h"
#include "common/error_node_builder.h"
#include "file/error_codes.h"
#include "file/file_utilities.h"

namespace {

// The failure of a backup names the directory and the entry, in UTF-16 as
// the directory and its iterator give them.
constexpr Common::ErrorParam BackupFailureParams[] = {
    {"path", Common::ErrorParamType::Wide},
    {"name", Common::ErrorParamType::Wide},
};
using BackupFailure = Common::NamedParamKind<BackupFailureParams>;

constexpr uint64_t PieceSize = 16384;
constexpr uint32_t ModeNotAvailable = 0xFFFFFFFF;
constexpr uint32_t AttributeWordNotAvailable = 0xFFFFFFFF;
// The node record's link length is 16 bits wide.
constexpr size_t LongestLinkTarget = 0xFFFF;

bool IsCanceled(const backup_stream_record& stream) {
  return stream.Callback != nullptr && stream.Callback->IsCanceled();
}

// The payload of chunk 6: size, type, owner, group and mode, then the
// device numbers of a device or the length and text of a link's target
// with its zero unit.
std::vector<uint8_t> NodeRecord(i_dir::iterator& entry, uint32_t type, uint32_t mode,
                                std::u16string_view target) {
  const bool device = type == EntryTypeCharacterDevice || type == EntryTypeBlockDevice;
  size_t size = 20;
  if (device) {
    size = 28;
  } else if (type == EntryTypeSymbolicLink) {
    size = 24 + 2 * target.size();
  }
  std::vector<uint8_t> record(size);
  StoreLittleEndian(&record[0], size, 4);
  StoreLittleEndian(&record[4], type, 4);
  StoreLittleEndian(&record[8], entry.GetUid(), 4);
  StoreLittleEndian(&record[12], entry.GetGid(), 4);
  StoreLittleEndian(&record[16], mode, 4);
  if (device) {
    StoreLittleEndian(&record[20], entry.GetDeviceMajor(), 4);
    StoreLittleEndian(&record[24], entry.GetDeviceMinor(), 4);
  } else if (type == EntryTypeSymbolicLink) {
    StoreLittleEndian(&record[20], target.size(), 2);
    for (size_t i = 0; i < target.size(); ++i) {
      StoreLittleEndian(&record[22 + 2 * i], target[i], 2);
    }
    // The zero unit that ends the text is already there.
  }
  return record;
}

// The inner part of the backup, named like the whole so that the errors it
// makes name it: the chunks of the entry at iterator, its contents read from
// file (null when they are not backed up).
Common::Error CommonBackupFile(ri_file* file, i_dir::iterator* iterator,
                               const backup_stream_record& stream) {
  if (iterator == nullptr) {
    return MakeFileError(FileErrorOpen, TALVERN_LOCATION);
  }
  if (stream.Writer == nullptr) {
    return MakeFileError(FileErrorWrite, TALVERN_LOCATION);
  }
  BackupChunkWriter& writer = *stream.Writer;
  const bool dataOnly = (stream.Flags & BackupFlagDataOnly) != 0;
  const uint32_t type = iterator->GetType();

  uint32_t attributes = iterator->GetAttributeWord();
  if (attributes == AttributeWordNotAvailable) {
    attributes = type > 127 ? AttributeWordDirectory : 0;
  }
  if (!dataOnly) {
    if (Common::Error error =
            WriteWordChunk(writer, ChunkTypeAttributeWord, attributes, TALVERN_LOCATION)) {
      return error;
    }
  }

  if (file != nullptr) {
    Common::Error error;
    const std::unique_ptr<BackupChunk> contents = CreateChunk(writer, ChunkTypeContents, error);
    if (!contents) {
      return error;
    }
    if (Common::Error failure = BackupPlainStream(*file, *contents, stream)) {
      return failure;
    }
  }

  if ((attributes & AttributeWordDirectory) == 0) {
    if (dataOnly) {
      return Common::NoError;
    }
    const uint64_t lastWrite = iterator->GetModificationTime();
    const uint64_t secondTimeStamp = iterator->GetSecondTimeStamp();
    if (lastWrite != 0 || secondTimeStamp != 0) {
      uint8_t times[16];
      StoreLittleEndian(&times[0], lastWrite, 8);
      StoreLittleEndian(&times[8], secondTimeStamp, 8);
      if (Common::Error error = WriteSingleBufferChunk(writer, ChunkTypeTimes, times, sizeof times,
                                                       TALVERN_LOCATION)) {
        return error;
      }
    }
  }
  const uint32_t mode = iterator->GetMode();
  if (dataOnly) {
    return Common::NoError;
  }

  const bool special = type >= EntryTypeCharacterDevice && type <= EntryTypeSymbolicLink;
  if (!special && mode == ModeNotAvailable) {
    return Common::NoError;
  }
  std::u16string_view target;
  if (type == EntryTypeSymbolicLink) {
    if (const char16_t* text = iterator->GetSymLinkTarget()) {
      target = text;
    }
    // Cutting the text would store a different link.
    if (target.size() > LongestLinkTarget) {
      return MakeFileError(FileErrorNotSupported, TALVERN_LOCATION);
    }
  }
  const std::vector<uint8_t> record = NodeRecord(*iterator, type, mode, target);
  return WriteSingleBufferChunk(writer, ChunkTypeNode, record.data(), record.size(),
                                TALVERN_LOCATION);
}

}  // namespace

Common::Error CommonBackupFile(i_dir& directory, const file_identifier* entry,
                               const backup_stream_record& stream, BackupEntryOpener open) {
  const std::unique_ptr<i_dir::iterator> iterator(entry != nullptr ? directory.GetIterator(entry)
                                                                   : directory.GetSelfIterator());
  if (!iterator) {
    return TakeLastError(directory);
  }
  const uint32_t type = iterator->GetType();
  // Only a named regular entry has contents to back up; the directory
  // itself never has.
  std::unique_ptr<ri_file> file;
  if (entry != nullptr && (type == EntryTypeRegular || type == EntryTypeRegularContents) &&
      (stream.Flags & BackupFlagNoData) == 0) {
    file = open != nullptr ? open(directory, entry)
                           : std::unique_ptr<ri_file>(directory.OpenFile(entry, true));
    if (!file) {
      return TakeLastError(directory);
    }
  }
  Common::Error failure = CommonBackupFile(file.get(), iterator.get(), stream);
  if (!failure) {
    return Common::NoError;
  }
  Common::Error error =
      BackupFailure::Build(FileErrorBackup, TALVERN_LOCATION, FileErrorText(FileErrorBackup),
                           directory.GetPathText(), iterator->GetName());
  error.SetReason(failure);
  return error;
}

Common::Error BackupPlainStream(i_file& file, BackupChunk& chunk,
                                const backup_stream_record& stream) {
  uint64_t total = 0;
  for (;;) {
    if (IsCanceled(stream)) {
      return MakeFileError(FileErrorCanceled, TALVERN_LOCATION);
    }
    std::unique_ptr<raw_data> buffer = chunk.Allocate(PieceSize);
    if (!buffer) {
      return MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION);
    }
    const uint64_t room = std::min(buffer->Size, PieceSize);
    uint64_t done = 0;
    file.Read(buffer->Payload(), room, done);
    if (file.HasError()) {
      return TakeLastError(file);
    }
    if (done == 0) {
      return Common::NoError;
    }
    buffer->Size = std::min(done, room);
    if (IsCanceled(stream)) {
      return MakeFileError(FileErrorCanceled, TALVERN_LOCATION);
    }
    const uint64_t written = buffer->Size;
    if (Common::Error error = WriteChunkBuffer(chunk, buffer)) {
      return error;
    }
    if (stream.Callback != nullptr) {
      total += written;
      stream.Callback->ReportProgress(total);
    }
  }
}
