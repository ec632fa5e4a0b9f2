#pragma once

// The error of a failed system call on directory entries.

#include <cerrno>
#include <cstdint>

#include "common/error.h"
#include "file/error_codes.h"
#include "file/posix_file_error.h"

// MakePosixFileError with code's catalog text for the errno failure that
// the caller saved right after the call, so that nothing done since (a
// catalog lookup among others) can change it.
inline Common::Error EntryError(uint32_t code, int failure, const char* path1, const char* path2,
                                Common::ErrorLocation location) {
  const char16_t* text = FileErrorText(code);
  errno = failure;
  return MakePosixFileError(code, text, path1, path2, location);
}
