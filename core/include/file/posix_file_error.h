#pragma once

// The error of a failed system call on a file or directory.
//
// Call MakePosixFileError right after the failed call: it reads errno before
// it does anything else. The errno picks the code of the well-known
// failures, replacing the caller's code and text:
//
//   EPERM, EACCES, ETXTBSY    0x40014 "Access to the file is denied."
//                             (a caller's 0x40017 "Failed to lock the file."
//                             stays, so a lock conflict says so)
//   ENOENT                    0x40011 "The specified file does not exist."
//   ENOMEM                    0x40006 "Not enough memory to complete the operation."
//   EBUSY, ENODEV, ENOMEDIUM  0x4000B "The drive is not ready."
//   EEXIST                    0x40013 "The file (folder) already exists."
//   ENOSPC                    0x40004 "The disk is full."
//   EROFS                     0x4000C "The file is read-only."
//   EOPNOTSUPP                0x4000E "The operation is not supported."
//
// Any other errno keeps the caller's code and text. The top node names the
// files: with path2, "path1" and "path2"; with path1 alone, "path"; with
// neither, the text alone. The errno is its reason. When the code ends up 0
// (an unmapped errno and a caller's code of 0) the result is the errno
// error alone. The location is the caller's. Never throws; may be called
// from any thread.

#include <cstdint>

#include "common/error.h"

// text: a catalog text or null. path1, path2: narrow native paths or null;
// they are copied.
Common::Error MakePosixFileError(uint32_t code, const char16_t* text, const char* path1,
                                 const char* path2, Common::ErrorLocation location);
