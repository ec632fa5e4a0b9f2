// The POSIX directory's backup of one entry: the common chunks, then the
// extended attributes, inode flags and MFN value.
#include "unix/posix_backup.h"

#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "backup/backup.h"
#include "backup/chunk_writing.h"
#include "common/text.h"
#include "file/control_code_records.h"
#include "file/error_codes.h"
#include "file/file_name_conversion.h"
#include "file/file_utilities.h"
#include "file/posix_dir.h"
#include "file_path_error.h"
#include "unix/backup_entry_open.h"
#include "unix/entry_error.h"
#include "unix/posix_backup_testing.h"
#include "unix/xattr_record.h"

namespace {

std::atomic<FileTesting::XattrLengthHook> LengthHook{nullptr};

void LengthKnown(const char* path, const char* name) {
  const FileTesting::XattrLengthHook hook = LengthHook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(path, name);
  }
}

// Errors of the steps that have no name of their own are told by the
// function they belong to.
Common::ErrorLocation InPosixBackupFile(Common::ErrorLocation site) {
  site.Function = "PosixBackupFile";
  return site;
}

// The zero-terminated names of the extended attributes of path, as the
// system lists them.
struct xattr_name_list {
  std::unique_ptr<char[]> Names;
  size_t Size = 0;
};

// A file system without extended attributes has none to back up.
bool MeansNoAttributes(int failure) { return failure == EOPNOTSUPP || failure == ENOTSUP; }

Common::Error GetXAttrNameList(const char* path, xattr_name_list& list) {
  list = {};
  const ssize_t length = llistxattr(path, nullptr, 0);
  if (length < 0) {
    const int failure = errno;
    if (MeansNoAttributes(failure)) {
      return Common::NoError;
    }
    return EntryError(FileErrorNotSupported, failure, path, nullptr, TALVERN_LOCATION);
  }
  if (length == 0) {
    return Common::NoError;
  }
  LengthKnown(path, nullptr);
  list.Names.reset(new (std::nothrow) char[static_cast<size_t>(length)]);
  if (!list.Names) {
    return MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION);
  }
  const ssize_t read = llistxattr(path, list.Names.get(), static_cast<size_t>(length));
  if (read < 0) {
    const int failure = errno;
    return EntryError(FileErrorNotSupported, failure, path, nullptr, TALVERN_LOCATION);
  }
  // A list that shrank in between is as stale as one that grew.
  if (read != length) {
    return MakeFilePathError(FileErrorNotSupported, FileErrorText(FileErrorNotSupported), path,
                             nullptr, TALVERN_LOCATION);
  }
  list.Size = static_cast<size_t>(length);
  return Common::NoError;
}

// Chunk 7: one record per attribute of path, each its own buffer with the
// value read straight into it behind the header.
Common::Error BackupExtendedAttributes(BackupChunk& chunk, const char* path) {
  xattr_name_list list;
  if (Common::Error error = GetXAttrNameList(path, list)) {
    return error;
  }
  const char* const end = list.Names.get() + list.Size;
  for (const char* name = list.Names.get(); name != end;) {
    const auto* terminator =
        static_cast<const char*>(std::memchr(name, '\0', static_cast<size_t>(end - name)));
    if (terminator == nullptr) {
      return MakeFilePathError(FileErrorNotSupported, FileErrorText(FileErrorNotSupported), path,
                               nullptr, InPosixBackupFile(TALVERN_LOCATION));
    }
    const auto nameLength = static_cast<uint64_t>(terminator - name);
    uint64_t valueLength = 0;
    if (Common::Error error = GetXattr(path, name, nullptr, 0, valueLength)) {
      return error;
    }
    // A name too long for its 16-bit length field is refused, not cut.
    const std::optional<uint64_t> recordSize = XattrRecordSize(nameLength, valueLength);
    if (!recordSize) {
      return MakeFilePathError(FileErrorNotSupported, FileErrorText(FileErrorNotSupported), path,
                               name, InPosixBackupFile(TALVERN_LOCATION));
    }
    LengthKnown(path, name);
    std::unique_ptr<raw_data> buffer = chunk.Allocate(*recordSize);
    if (!buffer) {
      return MakeFileError(FileErrorNotEnoughMemory, InPosixBackupFile(TALVERN_LOCATION));
    }
    uint8_t* const record = buffer->Payload();
    const uint64_t header = XattrRecordHeaderSize + nameLength;
    uint64_t readLength = 0;
    if (Common::Error error = GetXattr(path, name, record + header, valueLength, readLength)) {
      return error;
    }
    StoreLittleEndian(record, nameLength + 1, 2);
    StoreLittleEndian(record + 2, readLength, 8);
    std::memcpy(record + 10, name, nameLength + 1);
    buffer->Size = header + readLength;
    if (Common::Error error = WriteChunkBuffer(chunk, buffer)) {
      return error;
    }
    name = terminator + 1;
  }
  return Common::NoError;
}

// The inode flags of the entry (null: the directory itself), read without
// following a link or waiting on a FIFO; nullopt when they cannot be had.
std::optional<uint32_t> ReadInodeFlags(posix_dir& directory, const file_identifier* entry) {
  const std::optional<std::string> path = directory.GetEntryPath(entry);
  if (!path) {
    return std::nullopt;
  }
  Common::Error ignored;
  const std::unique_ptr<posix_file> file =
      OpenEntryForBackup(path->c_str(), BackupEntryKinds::RegularFileOrDirectory, ignored);
  if (!file) {
    return std::nullopt;
  }
  inode_flags_record record;
  file->IOCTL(&record.Control);
  if (file->HasError()) {
    return std::nullopt;
  }
  return record.Flags;
}

}  // namespace

Common::Error PosixBackupFile(posix_dir& directory, const file_identifier* entry,
                              const backup_stream_record& stream) {
  if (Common::Error error = CommonBackupFile(directory, entry, stream, OpenBackupContents)) {
    return error;
  }
  const std::unique_ptr<i_dir::iterator> iterator(entry != nullptr ? directory.GetIterator(entry)
                                                                   : directory.GetSelfIterator());
  if (!iterator) {
    return TakeLastError(directory);
  }
  String pathText = directory.GetPathText();
  if (entry != nullptr) {
    pathText += iterator->GetName();
  }
  const std::optional<std::string> path = FileNameToNative(pathText.c_str());
  if (!path) {
    return MakeFileError(FileErrorOpen, TALVERN_LOCATION);
  }
  // The common part has checked the writer.
  BackupChunkWriter& writer = *stream.Writer;

  {
    Common::Error error;
    const std::unique_ptr<BackupChunk> attributes =
        CreateChunk(writer, ChunkTypeExtendedAttributes, error);
    if (!attributes) {
      return error;
    }
    if (Common::Error failure = BackupExtendedAttributes(*attributes, path->c_str())) {
      return failure;
    }
  }

  const uint32_t type = iterator->GetType();
  if (type != EntryTypeRegular && type != EntryTypeDirectory) {
    return Common::NoError;
  }
  const std::optional<uint32_t> flags = ReadInodeFlags(directory, entry);
  if (flags && *flags != 0) {
    if (Common::Error error =
            WriteWordChunk(writer, ChunkTypeInodeFlags, *flags, TALVERN_LOCATION)) {
      return error;
    }
  }

  uint32_t value = 0;
  if (IoctlGmfn(directory, iterator->GetName(), value) || value == 0) {
    return Common::NoError;
  }
  return WriteWordChunk(writer, ChunkTypeMfnValue, value, TALVERN_LOCATION);
}

Common::Error GetXattr(const char* path, const char* name, void* buffer, uint64_t size,
                       uint64_t& length) {
  const ssize_t reported = lgetxattr(path, name, buffer, static_cast<size_t>(size));
  if (reported < 0) {
    const int failure = errno;
    return EntryError(FileErrorRead, failure, path, name, TALVERN_LOCATION);
  }
  // Given no room, the system answers the length instead of reading: a value
  // that grew from empty meanwhile does not fit the buffer.
  if (buffer != nullptr && static_cast<uint64_t>(reported) > size) {
    return EntryError(FileErrorRead, ERANGE, path, name, TALVERN_LOCATION);
  }
  length = static_cast<uint64_t>(reported);
  return Common::NoError;
}

namespace FileTesting {

void SetXattrLengthHook(XattrLengthHook hook) { LengthHook.store(hook, std::memory_order_release); }

}  // namespace FileTesting
