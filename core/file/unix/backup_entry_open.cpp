// Opening an entry for the backup without following a link or waiting on a
// FIFO.
#include "unix/backup_entry_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "file/error_codes.h"
#include "file/posix_dir.h"
#include "file_path_error.h"
#include "unix/entry_error.h"

// Turns a path into a descriptor that is known to be of a wanted kind and whose reads block. The
// kind is taken from the open descriptor, not from the path, so a later swap of the path cannot
// change what was checked. Each failure after the open returns null, and the local unique_ptr then
// destroys the file. OpenBackupContents builds the path from a directory entry, accepts regular
// files only and hands the resulting error to the directory.
std::unique_ptr<posix_file> OpenEntryForBackup(const char* path, BackupEntryKinds kinds,
                                               Common::Error& error) {
  std::unique_ptr<posix_file> file =
      OpenPosixFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, true, 0, error);
  if (!file) {
    return nullptr;
  }
  const int descriptor = file->GetDescriptor();
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    // errno is saved first, because a call made while the error is built may change it.
    const int failure = errno;
    error = EntryError(FileErrorOpen, failure, path, nullptr, TALVERN_LOCATION);
    return nullptr;
  }
  const bool wanted =
      S_ISREG(status.st_mode) ||
      (kinds == BackupEntryKinds::RegularFileOrDirectory && S_ISDIR(status.st_mode));
  if (!wanted) {
    // No system call failed here, so the error carries the general text and no errno.
    error = MakeFilePathError(FileErrorOpen, FileErrorText(FileErrorOpen), path, nullptr,
                              TALVERN_LOCATION);
    return nullptr;
  }
  // Only the open had to be non-blocking; the contents are read in full.
  const int statusFlags = fcntl(descriptor, F_GETFL);
  // Only O_NONBLOCK is cleared; the other status flags are written back as they were read.
  if (statusFlags == -1 || fcntl(descriptor, F_SETFL, statusFlags & ~O_NONBLOCK) == -1) {
    const int failure = errno;
    error = EntryError(FileErrorOpen, failure, path, nullptr, TALVERN_LOCATION);
    return nullptr;
  }
  error = Common::NoError;
  return file;
}

std::unique_ptr<ri_file> OpenBackupContents(i_dir& directory, const file_identifier* entry) {
  auto* posixDirectory = dynamic_cast<posix_dir*>(&directory);
  if (posixDirectory == nullptr) {
    directory.SetLastError(MakeFileError(FileErrorOpen, TALVERN_LOCATION));
    return nullptr;
  }
  const std::optional<std::string> path = posixDirectory->GetEntryPath(entry);
  if (!path) {
    return nullptr;
  }
  Common::Error error;
  std::unique_ptr<posix_file> file =
      OpenEntryForBackup(path->c_str(), BackupEntryKinds::RegularFile, error);
  // Set on both outcomes: after a successful open the error is empty, so an earlier one does not
  // remain in the directory.
  directory.SetLastError(std::move(error));
  return file;
}
