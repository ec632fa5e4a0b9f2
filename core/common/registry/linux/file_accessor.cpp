#include "file_accessor.h"

// The directory object model opens, locks, renames and removes, but it
// cannot create a file without truncating it, create one exclusively
// without following a link, tell which inode an open file is, set the
// exact permission bits or sync a directory. Those few steps are made here
// with the system calls themselves, on the native path of the directory;
// everything the callers read and write still goes through the model's
// file objects. A descriptor opened here is handed to the model by
// reopening it through /proc/self/fd, which names the very inode that the
// descriptor holds (never whatever the path names by then).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "common/cancellation_disabled.h"
#include "common/safe_close.h"
#include "file/error_codes.h"
#include "file/file_name_conversion.h"
#include "file/file_utilities.h"
#include "file/posix_file_error.h"
#include "read_cache.h"

namespace Common::Registry {
namespace {

// How often LockExclusive opens the file at the path again after the file it
// locked was replaced meanwhile. Each retry means that another writer has
// committed, so the bound is only reached when something other than a
// writer keeps changing the path.
constexpr int MaxLockAttempts = 1000;

// Permission bits of a key file created here; those of an existing key file
// are kept.
constexpr mode_t NewKeyFileMode = 0644;

// A descriptor opened here, closed when it goes. Closing it releases no
// lock: the record locks belong to the model's own opening of the file.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int descriptor) : Descriptor(descriptor) {}
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() {
    if (Descriptor != -1) {
      Detail::CancellationDisabled uncancellable;
      SafeClose(Descriptor);
    }
  }

  int Get() const { return Descriptor; }
  bool IsOpen() const { return Descriptor != -1; }

 private:
  int Descriptor;
};

String ProcDescriptorPath(int descriptor) {
  const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  return String(path.begin(), path.end());
}

bool SameFile(const struct stat& left, const struct stat& right) {
  return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

class CommonFileAccessor final : public FileAccessor {
 public:
  CommonFileAccessor(std::unique_ptr<rio_dir> directory, const String& fileName)
      : Directory(std::move(directory)), FileName(fileName), TemporaryName(fileName + u".tmp") {}

  // Records for a read cache the file it opened, by its descriptor: the
  // stamp must be that of the content read, even when the path is replaced
  // meanwhile.
  Error LockShared(std::unique_ptr<ri_file>& file) override {
    std::string keyPath;
    if (Error error = NativePath(FileName, keyPath)) {
      RecordUnstampedRead();
      return error;
    }
    // Opened without waiting and checked before it is read: a pipe under
    // the key's name would hold the reader in the opening or the reading.
    const OwnedDescriptor descriptor(open(keyPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!descriptor.IsOpen()) {
      Error error = MakePosixFileError(FileErrorOpen, FileErrorText(FileErrorOpen), keyPath.c_str(),
                                       nullptr, TALVERN_LOCATION);
      if (error.GetCode() == FileErrorDoesNotExist) {
        RecordMissingFile(keyPath);
      } else {
        RecordUnstampedRead();
      }
      return error;
    }
    if (Error error = CheckRegularFile(descriptor, keyPath)) {
      RecordUnstampedRead();
      return error;
    }
    RecordOpenedFile(keyPath, descriptor.Get());
    std::unique_ptr<ri_file> opened(
        Directory->OpenFile(ProcDescriptorPath(descriptor.Get()).c_str(), true));
    Error error = TakeLastError(*Directory);
    if (!error) {
      opened->LockShared(0, 1, true);
      error = TakeLockError(*opened);
    }
    if (error) {
      RecordUnstampedRead();
      return error;
    }
    file = std::move(opened);
    return NoError;
  }

  Error LockExclusive(std::unique_ptr<rio_file>& file) override {
    std::string keyPath;
    if (Error error = NativePath(FileName, keyPath)) {
      return error;
    }
    for (int attempt = 0; attempt < MaxLockAttempts; ++attempt) {
      // Open or create, never truncate: the file may be one that another
      // writer has just committed. Only a name that holds no entry at all is
      // created: creating through a dangling link would make a file
      // wherever the link points.
      int opened = open(keyPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (opened == -1 && errno == ENOENT) {
        opened = open(keyPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC,
                      NewKeyFileMode);
        if (opened == -1 && errno == EEXIST) {
          continue;
        }
      }
      const OwnedDescriptor descriptor(opened);
      if (!descriptor.IsOpen()) {
        return MakePosixFileError(FileErrorOpen, FileErrorText(FileErrorOpen), keyPath.c_str(),
                                  nullptr, TALVERN_LOCATION);
      }
      if (Error error = CheckRegularFile(descriptor, keyPath)) {
        return error;
      }
      std::unique_ptr<rio_file> reopened;
      struct stat locked {};
      if (Error error = LockDescriptor(descriptor, keyPath, reopened, locked)) {
        return error;
      }
      // A writer that held the lock before us may have renamed a new file
      // over the path; merging into the file we hold would lose its work.
      struct stat atPath {};
      if (stat(keyPath.c_str(), &atPath) != 0) {
        if (errno == ENOENT) {
          continue;
        }
        return MakePosixFileError(FileErrorRead, FileErrorText(FileErrorRead), keyPath.c_str(),
                                  nullptr, TALVERN_LOCATION);
      }
      if (!SameFile(locked, atPath)) {
        continue;
      }
      KeyFileMode = locked.st_mode & 07777;
      file = std::move(reopened);
      return NoError;
    }
    return MakeFileError(FileErrorLockFailed, TALVERN_LOCATION);
  }

  Error Remove() override {
    std::string keyPath;
    if (Error error = NativePath(FileName, keyPath)) {
      return error;
    }
    for (int attempt = 0; attempt < MaxLockAttempts; ++attempt) {
      const OwnedDescriptor descriptor(open(keyPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (!descriptor.IsOpen() && errno != ENOENT && errno != EISDIR) {
        // A key file that cannot be opened now (no descriptor left, say) may
        // still be locked by a writer: removing it unlocked could let that
        // writer bring it back.
        return MakePosixFileError(FileErrorDelete, FileErrorText(FileErrorDelete), keyPath.c_str(),
                                  nullptr, TALVERN_LOCATION);
      }
      if (!descriptor.IsOpen() || CheckRegularFile(descriptor, keyPath)) {
        // Nothing a writer could lock: the directory says what removing it
        // gives.
        return RemoveEntry();
      }
      std::unique_ptr<rio_file> reopened;
      struct stat locked {};
      if (Error error = LockDescriptor(descriptor, keyPath, reopened, locked)) {
        return error;
      }
      // A writer that held the lock may have renamed its new file over the
      // path meanwhile: that one is the key now, and it is the one to go.
      struct stat atPath {};
      if (stat(keyPath.c_str(), &atPath) == 0 && !SameFile(locked, atPath)) {
        continue;
      }
      return RemoveEntry();
    }
    return MakeFileError(FileErrorLockFailed, TALVERN_LOCATION);
  }

  Error CreateTemporary(std::unique_ptr<ro_file>& file) override {
    std::string temporaryPath;
    if (Error error = NativePath(TemporaryName, temporaryPath)) {
      return error;
    }
    // What a failed writer left behind; the caller's exclusive lock keeps
    // every other writer of this key away from it.
    Directory->Remove(TemporaryName.c_str());
    if (Error removed = TakeLastError(*Directory);
        removed && removed.GetCode() != FileErrorDoesNotExist) {
      return removed;
    }
    const OwnedDescriptor descriptor(
        open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!descriptor.IsOpen()) {
      return MakePosixFileError(FileErrorCreate, FileErrorText(FileErrorCreate),
                                temporaryPath.c_str(), nullptr, TALVERN_LOCATION);
    }
    // Set after the reopen, which must be allowed to write even when the
    // key file's bits would not allow it.
    std::unique_ptr<ro_file> opened(
        Directory->OpenFile(ProcDescriptorPath(descriptor.Get()).c_str(), false, for_writing));
    Error error = TakeLastError(*Directory);
    if (!error && fchmod(descriptor.Get(), KeyFileMode.value_or(NewKeyFileMode)) != 0) {
      error = MakePosixFileError(FileErrorCreate, FileErrorText(FileErrorCreate),
                                 temporaryPath.c_str(), nullptr, TALVERN_LOCATION);
    }
    if (error) {
      opened.reset();
      Directory->Remove(TemporaryName.c_str());
      TakeLastError(*Directory);
      return error;
    }
    file = std::move(opened);
    return NoError;
  }

  Error Commit() override {
    Directory->Rename(TemporaryName.c_str(), FileName.c_str());
    if (Error error = TakeLastError(*Directory)) {
      return error;
    }
    // The rename is durable only once the directory that records it is.
    std::string directoryPath;
    if (Error error = NativePath(String(), directoryPath)) {
      return error;
    }
    const OwnedDescriptor descriptor(
        open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.IsOpen() || fsync(descriptor.Get()) != 0) {
      return MakePosixFileError(FileErrorWrite, FileErrorText(FileErrorWrite),
                                directoryPath.c_str(), nullptr, TALVERN_LOCATION);
    }
    return NoError;
  }

 private:
  // The native path of name in the directory (of the directory itself for
  // an empty name).
  Error NativePath(const String& name, std::string& path) {
    const char16_t* directoryText = Directory->GetPathText();
    std::optional<std::string> native =
        directoryText == nullptr ? std::nullopt : FileNameToNative((directoryText + name).c_str());
    if (!native) {
      return MakeFileError(FileErrorOpen, TALVERN_LOCATION);
    }
    path = std::move(*native);
    return NoError;
  }

  // Only a regular file is read as a key file: a pipe or a device never
  // ends, and a directory holds no key.
  static Error CheckRegularFile(const OwnedDescriptor& descriptor, const std::string& path) {
    struct stat status {};
    if (fstat(descriptor.Get(), &status) != 0) {
      return MakePosixFileError(FileErrorOpen, FileErrorText(FileErrorOpen), path.c_str(), nullptr,
                                TALVERN_LOCATION);
    }
    return S_ISREG(status.st_mode) ? NoError : MakeFileError(FileErrorOpen, TALVERN_LOCATION);
  }

  Error RemoveEntry() {
    Directory->Remove(FileName.c_str());
    return TakeLastError(*Directory);
  }

  // A model file for reading and writing over the inode of descriptor.
  Error Reopen(const OwnedDescriptor& descriptor, std::unique_ptr<rio_file>& file) {
    file.reset(Directory->OpenFile(ProcDescriptorPath(descriptor.Get()).c_str(), true,
                                   for_reading_and_writing));
    return TakeLastError(*Directory);
  }

  // The file of descriptor, reopened for reading and writing, with an
  // exclusive lock on its first byte; locked is what the lock is on.
  Error LockDescriptor(const OwnedDescriptor& descriptor, const std::string& keyPath,
                       std::unique_ptr<rio_file>& file, struct stat& locked) {
    if (Error error = Reopen(descriptor, file)) {
      return error;
    }
    file->LockExclusive(0, 1, true);
    if (Error error = TakeLockError(*file)) {
      return error;
    }
    if (fstat(descriptor.Get(), &locked) != 0) {
      return MakePosixFileError(FileErrorRead, FileErrorText(FileErrorRead), keyPath.c_str(),
                                nullptr, TALVERN_LOCATION);
    }
    return NoError;
  }

  // A file that cannot lock ranges is used without the lock.
  static Error TakeLockError(file_object& file) {
    Error error = TakeLastError(file);
    return error.GetCode() == FileErrorNotSupported ? NoError : error;
  }

  std::unique_ptr<rio_dir> Directory;
  const String FileName;
  const String TemporaryName;
  // The bits of the key file as LockExclusive found it, which the temporary
  // file takes over.
  std::optional<mode_t> KeyFileMode;
};

}  // namespace

std::unique_ptr<FileAccessor> CreateCommonFileAccessor(std::unique_ptr<rio_dir> directory,
                                                       const String& fileName) {
  return std::make_unique<CommonFileAccessor>(std::move(directory), fileName);
}

}  // namespace Common::Registry
