#pragma once

// What the tests of the chunk streams ask of a POSIX directory: its answers
// to "BKUP" and "RSTR" for one entry, a replay of what a backup recorded,
// and a look at the entries, errors and extended attributes that come out.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/backup_stream.h"
#include "file/control_code.h"
#include "file/file_utilities.h"
#include "file/posix_dir.h"
#include "testing/backup_engine.h"
#include "unix/posix_backup.h"

namespace FileTesting {

// The POSIX directory's answer to "BKUP" for the entry name (null: the
// directory itself).
inline Common::Error SendBackup(posix_dir& directory, const char16_t* name,
                                BackupChunkWriter& writer, BackupCallback* callback = nullptr,
                                uint32_t flags = 0) {
  std::unique_ptr<i_dir::iterator> entry;
  std::unique_ptr<file_identifier> identifier;
  if (name != nullptr) {
    entry.reset(directory.GetIterator(name));
    if (entry == nullptr) {
      return TakeLastError(directory);
    }
    identifier.reset(entry->GetIdentifier());
  }
  return PosixBackupFile(directory, identifier.get(), BackupStream(writer, callback, flags));
}

// The POSIX directory's answer to "RSTR" of the entry name from the
// reader's chunks.
inline Common::Error SendRestore(posix_dir& directory, const char16_t* name,
                                 RestoreChunkReader& reader, BackupCallback* callback = nullptr,
                                 uint32_t flags = 0) {
  return PosixRestoreFile(directory, directory.GetPathText(), name,
                          RestoreStream(reader, callback, flags));
}

// The engine's route: the record sent to the directory as "BKUP" or
// "RSTR", the outcome taken out of the directory's last error.
inline Common::Error SendBackupCode(posix_dir& directory, const file_identifier* entry,
                                    const backup_stream_record& stream) {
  backup_record record{};
  record.Control.Code = ControlCodeBackup;
  record.Stream = stream;
  record.Identifier = entry;
  directory.IOCTL(&record.Control);
  return TakeLastError(directory);
}
inline Common::Error SendRestoreCode(posix_dir& directory, const char16_t* name,
                                     const backup_stream_record& stream) {
  backup_record record{};
  record.Control.Code = ControlCodeRestore;
  record.Stream = stream;
  record.Name = name;
  directory.IOCTL(&record.Control);
  return TakeLastError(directory);
}

// A reader that hands back the chunks the writer recorded, in order.
inline std::unique_ptr<ReplayChunkReader> ReplayOf(const RecordingChunkWriter& writer) {
  auto reader = std::make_unique<ReplayChunkReader>();
  for (const RecordedChunk& chunk : writer.Chunks) {
    reader->Add(static_cast<uint8_t>(chunk.Type), chunk.Payload);
  }
  return reader;
}

// Whether the error or any reason below it has the code.
inline bool ChainHas(const Common::Error& error, uint32_t code) {
  for (Common::Error node = error; !node.IsEmpty(); node = node.GetReason()) {
    if (node.GetCode() == code) {
      return true;
    }
  }
  return false;
}

inline bool EntryExists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// The names in the directory at path, sorted.
inline std::vector<std::string> ListNames(const std::string& path) {
  std::vector<std::string> names;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator(path, failure)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline Bytes FileBytes(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// The value of the attribute of path itself (no link followed), or nothing.
inline std::optional<std::string> XattrOf(const std::string& path, const char* name) {
  char value[256];
  const ssize_t length = lgetxattr(path.c_str(), name, value, sizeof value);
  if (length < 0) {
    return std::nullopt;
  }
  return std::string(value, static_cast<size_t>(length));
}

// Sets a user attribute of path; false with errno EOPNOTSUPP where the file
// system keeps none, so that the caller can skip.
inline bool SetUserXattr(const std::string& path, const char* name, const std::string& value) {
  return lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// A socket entry bound at path and left behind by its closed socket.
inline bool MakeSocketEntry(const std::string& path) {
  const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
  if (descriptor < 0) {
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    close(descriptor);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool bound =
      bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(descriptor);
  return bound;
}

// Sets the modification and access times of path itself to milliseconds.
inline bool SetEntryTime(const std::string& path, uint64_t milliseconds) {
  const timespec time{static_cast<time_t>(milliseconds / 1000),
                      static_cast<long>(milliseconds % 1000) * 1000000};
  const timespec times[2] = {time, time};
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// The inode flags of a regular file or directory as the system reports
// them, or nullopt where the file system has none.
inline std::optional<uint32_t> InodeFlagsOf(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    return std::nullopt;
  }
  int flags = 0;
  const bool read = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
  close(descriptor);
  return read ? std::optional<uint32_t>(static_cast<uint32_t>(flags)) : std::nullopt;
}

// Adds the flag bits to the inode flags of path; false where the file
// system refuses.
inline bool AddInodeFlags(const std::string& path, uint32_t added) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  int flags = 0;
  bool set = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= static_cast<int>(added);
  set = set && ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
  close(descriptor);
  return set;
}

}  // namespace FileTesting
