// Errors of failed system calls on files, with the errno mapped to a file code.
#include "file/posix_file_error.h"

#include <array>
#include <cerrno>

#include "file/error_codes.h"
#include "file_path_error.h"

namespace {

// Turns the errno left by a failed system call into a file error. MakePosixFileError looks errno
// up in a fixed table, lets a match replace the caller's code and text, and then adds the errno
// value itself to the error.
struct ErrnoCode {
  int Errno;
  uint32_t Code;
};

constexpr std::array<ErrnoCode, 12> ErrnoCodes = {{
    {EPERM, FileErrorAccessDenied},
    {EACCES, FileErrorAccessDenied},
    {ETXTBSY, FileErrorAccessDenied},
    {ENOENT, FileErrorDoesNotExist},
    {ENOMEM, FileErrorNotEnoughMemory},
    {EBUSY, FileErrorDriveNotReady},
    {ENODEV, FileErrorDriveNotReady},
    {ENOMEDIUM, FileErrorDriveNotReady},
    {EEXIST, FileErrorAlreadyExists},
    {ENOSPC, FileErrorDiskFull},
    {EROFS, FileErrorReadOnly},
    {EOPNOTSUPP, FileErrorNotSupported},
}};

// The code errnoValue stands for, or 0 when it stands for none.
uint32_t CodeOfErrno(int errnoValue) {
  for (const ErrnoCode& entry : ErrnoCodes) {
    if (entry.Errno == errnoValue) {
      return entry.Code;
    }
  }
  return 0;
}

}  // namespace

Common::Error MakePosixFileError(uint32_t code, const char16_t* text, const char* path1,
                                 const char* path2, Common::ErrorLocation location) {
  // Saved first, since a later call may overwrite errno.
  const int errnoValue = errno;
  const uint32_t mapped = CodeOfErrno(errnoValue);
  // EACCES after a failed lock keeps the caller's FileErrorLockFailed, but ENOENT there still
  // becomes FileErrorDoesNotExist; an unmapped errno leaves code and text alone.
  if (mapped != 0 && !(mapped == FileErrorAccessDenied && code == FileErrorLockFailed)) {
    code = mapped;
    text = FileErrorText(mapped);
  }
  Common::Error error = MakeFilePathError(code, text, path1, path2, location);
  Common::AddPosixError(error, errnoValue);
  return error;
}
