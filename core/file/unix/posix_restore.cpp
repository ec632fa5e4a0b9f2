#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/little_endian.h"
#include "backup/restore.h"
#include "common/text.h"
#include "file/error_codes.h"
#include "file/file_name_conversion.h"
#include "file/file_utilities.h"
#include "file/posix_file_error.h"
#include "unix/posix_backup.h"
#include "unix/posix_file.h"

namespace {

// The extended-attribute record header: the name's length (with its stored
// zero byte), 16 bits, then the value's length, 64 bits.
constexpr uint64_t XattrHeaderSize = 10;

Common::Error CreateError(Common::Error reason, Common::ErrorLocation location) {
  Common::Error created = MakeFileError(FileErrorCreate, location);
  created.SetReason(reason);
  return created;
}

// Opens the regular file at path for the restore without ever following a
// symbolic link at its name. A new file is made owner-only until the
// archive's mode is applied at the end; an existing entry is used only when
// it is a regular file, and emptied only once that is known.
RestoreHelpers::restore_file_creation CreateRestoredFile(const String& directoryPath,
                                                         const char16_t* name) {
  RestoreHelpers::restore_file_creation creation;
  // Without the directory's path the name alone would be taken from the
  // working directory.
  const std::optional<std::string> path =
      directoryPath.empty() ? std::nullopt : FileNameToNative((directoryPath + name).c_str());
  if (!path) {
    creation.Error = CreateError(MakeFileError(FileErrorOpen, TALVERN_LOCATION), TALVERN_LOCATION);
    return creation;
  }
  Common::Error error;
  std::unique_ptr<posix_file> file = OpenPosixFile(
      path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, false, 0600, error);
  if (file != nullptr) {
    creation.File = std::move(file);
    creation.New = true;
    return creation;
  }
  if (error.GetCode() != FileErrorAlreadyExists) {
    creation.Error =
        error.GetCode() == FileErrorOpen ? CreateError(error, TALVERN_LOCATION) : error;
    return creation;
  }
  // Opening a device can act on it (a tape rewinds), so anything but a
  // regular file is refused before the open. The check after the open
  // covers an entry swapped in meanwhile; O_NONBLOCK keeps such a FIFO from
  // waiting for a reader, and changes nothing for the regular file kept.
  struct stat existing {};
  if (lstat(path->c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    creation.Error = MakeFileError(FileErrorCreate, TALVERN_LOCATION);
    return creation;
  }
  file =
      OpenPosixFile(path->c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, false, 0, error);
  if (file == nullptr) {
    creation.Error =
        error.GetCode() == FileErrorOpen ? CreateError(error, TALVERN_LOCATION) : error;
    return creation;
  }
  struct stat status {};
  if (fstat(file->GetDescriptor(), &status) != 0 || !S_ISREG(status.st_mode)) {
    creation.Error = MakeFileError(FileErrorCreate, TALVERN_LOCATION);
    return creation;
  }
  file->Truncate(0);
  if (file->HasError()) {
    creation.Error = TakeLastError(*file);
    return creation;
  }
  creation.File = std::move(file);
  return creation;
}

Common::Error SetXattr(int descriptor, const char* path, const char* name, const void* value,
                       size_t size) {
  if (fsetxattr(descriptor, name, value, size, 0) == 0) {
    return Common::Error();
  }
  return MakePosixFileError(FileErrorWrite, FileErrorText(FileErrorWrite), path, name,
                            TALVERN_LOCATION);
}

// Attributes that the file system may refuse to take without the restore
// being worse for it: a label the system assigns itself, and a cache.
bool MayBeDropped(const char* name) {
  return std::strcmp(name, "security.selinux") == 0 || std::strcmp(name, "trusted.pfcache") == 0;
}

// Which entry a name stands for: another process may put its own entry at
// the name while the restore runs.
struct entry_identity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const entry_identity&) const = default;
};

entry_identity IdentityOf(const struct stat& status) {
  return entry_identity{status.st_dev, status.st_ino};
}

class PosixRestoreChunkProcessor final : public RestoreHelpers::CommonRestoreChunkProcessor {
 public:
  PosixRestoreChunkProcessor(o_dir& directory, const char16_t* directoryPath, const char16_t* name)
      : CommonRestoreChunkProcessor(
            directory, name,
            // Called by DoRestore only, once the
            // processor is whole.
            [this](o_dir&, const char16_t* entry) { return CreateFile(entry); }),
        DirectoryPath(directoryPath == nullptr ? u"" : directoryPath),
        EntryName(name == nullptr ? u"" : name) {}
  // The entry of a failed restore is removed by name when the target goes:
  // only while the name still holds the entry this restore made.
  ~PosixRestoreChunkProcessor() override {
    if (Target().HasFailure() && (!Created || IdentityAtName() != Created)) {
      Target().KeepEntry();
    }
  }

  Common::Error ProcessChunk(uint8_t type, std::unique_ptr<i_file>& chunk,
                             const backup_stream_record& stream) override;

 private:
  RestoreHelpers::restore_file_creation CreateFile(const char16_t* entry) {
    RestoreHelpers::restore_file_creation creation = CreateRestoredFile(DirectoryPath, entry);
    const auto* file = dynamic_cast<const posix_file*>(creation.File.get());
    struct stat status {};
    if (creation.New && file != nullptr && fstat(file->GetDescriptor(), &status) == 0) {
      Created = IdentityOf(status);
    }
    return creation;
  }
  // The entry at the name, not followed if it is a link.
  std::optional<entry_identity> IdentityAtName() const {
    const std::optional<std::string> path = FileNameToNative((DirectoryPath + EntryName).c_str());
    struct stat status {};
    if (!path || lstat(path->c_str(), &status) != 0) {
      return std::nullopt;
    }
    return IdentityOf(status);
  }

  Common::Error ProcessChunkItself(uint8_t type, std::unique_ptr<i_file>& chunk,
                                   const backup_stream_record& stream);

  String DirectoryPath;
  String EntryName;
  // What this restore created at the name (the regular file through its
  // descriptor, a node or link as found right after it was made).
  std::optional<entry_identity> Created;
};

Common::Error PosixRestoreChunkProcessor::ProcessChunk(uint8_t type, std::unique_ptr<i_file>& chunk,
                                                       const backup_stream_record& stream) {
  const uint32_t before = Target().GetKind();
  Common::Error result = ProcessChunkItself(type, chunk, stream);
  // The regular file is known by its descriptor already.
  if (before != Target().GetKind() && Target().GetFileTarget() == nullptr) {
    Created = IdentityAtName();
  }
  return result;
}

Common::Error PosixRestoreChunkProcessor::ProcessChunkItself(uint8_t type,
                                                             std::unique_ptr<i_file>& chunk,
                                                             const backup_stream_record& stream) {
  if (DirectoryPath.empty()) {
    return MakeFileError(FileErrorRead, TALVERN_LOCATION);
  }
  if (Common::Error failure = CommonRestoreChunkProcessor::ProcessChunk(type, chunk, stream)) {
    return failure;
  }
  if (type != ChunkTypeExtendedAttributes) {
    return Common::Error();
  }
  // Extended attributes go to regular files only, through the descriptor
  // of the file this restore opened.
  auto* file = dynamic_cast<posix_file*>(Target().GetFileTarget());
  if (file == nullptr) {
    return Common::Error();
  }
  const int descriptor = file->GetDescriptor();
  const std::optional<std::string> path = FileNameToNative((DirectoryPath + EntryName).c_str());
  const char* pathText = path ? path->c_str() : nullptr;
  i_file& source = *chunk;
  for (;;) {
    uint8_t header[XattrHeaderSize];
    uint64_t got = 0;
    while (got < XattrHeaderSize) {
      uint64_t done = 0;
      source.Read(header + got, XattrHeaderSize - got, done);
      if (source.HasError()) {
        return TakeLastError(source);
      }
      if (done == 0) {
        break;
      }
      got += done;
    }
    if (got == 0) {
      return Common::Error();
    }
    if (got != XattrHeaderSize) {
      return MakeFileError(FileErrorEndOfFile, TALVERN_LOCATION);
    }
    const uint64_t nameLength = LoadLittleEndian(header, 2);
    const uint64_t valueLength = LoadLittleEndian(header + 2, 8);
    // No system takes more than these; a larger record is damaged, and
    // nothing is allocated for it.
    if (nameLength == 0 || nameLength > XATTR_NAME_MAX + 1 || valueLength > XATTR_SIZE_MAX) {
      return MakeFileError(FileErrorCorrupted, TALVERN_LOCATION);
    }
    // The string keeps a zero byte after the name as read.
    std::string name(nameLength, '\0');
    Read(source, name.data(), nameLength);
    std::vector<uint8_t> value(valueLength);
    if (!source.HasError()) {
      Read(source, value.data(), valueLength);
    }
    if (source.HasError()) {
      return TakeLastError(source);
    }
    Common::Error failure = SetXattr(descriptor, pathText, name.c_str(), value.data(), valueLength);
    if (failure && !(failure.GetCode() == FileErrorNotSupported && MayBeDropped(name.c_str()))) {
      return failure;
    }
  }
}

}  // namespace

Common::Error PosixRestoreFile(o_dir& directory, const char16_t* directoryPath,
                               const char16_t* name, const backup_stream_record& stream) {
  PosixRestoreChunkProcessor processor(directory, directoryPath, name);
  Common::Error result = processor.DoRestore(stream);
  if (result.IsEmpty() || result.GetCode() == FileErrorRecovery) {
    return result;
  }
  Common::Error recovery = MakeFileError(FileErrorRecovery, TALVERN_LOCATION);
  recovery.SetReason(result);
  return recovery;
}
