#pragma once

// Codes of the errors of files and directories (facility 4), and the
// catalog text that goes with each of them.

#include <cstdint>

#include "common/error.h"

inline constexpr uint32_t FileFacility = 0x4;

inline constexpr uint32_t FileErrorRead = 0x40001;
// Also the end of a directory walk: an iterator past its last entry holds it.
inline constexpr uint32_t FileErrorEndOfFile = 0x40002;
inline constexpr uint32_t FileErrorWrite = 0x40003;
inline constexpr uint32_t FileErrorDiskFull = 0x40004;
inline constexpr uint32_t FileErrorSeek = 0x40005;
inline constexpr uint32_t FileErrorNotEnoughMemory = 0x40006;
inline constexpr uint32_t FileErrorOpen = 0x40007;
inline constexpr uint32_t FileErrorDelete = 0x40008;
inline constexpr uint32_t FileErrorRename = 0x40009;
inline constexpr uint32_t FileErrorCreate = 0x4000A;
inline constexpr uint32_t FileErrorDriveNotReady = 0x4000B;
inline constexpr uint32_t FileErrorReadOnly = 0x4000C;
inline constexpr uint32_t FileErrorCorrupted = 0x4000D;
inline constexpr uint32_t FileErrorNotSupported = 0x4000E;
inline constexpr uint32_t FileErrorCanceled = 0x4000F;
inline constexpr uint32_t FileErrorDoesNotExist = 0x40011;
inline constexpr uint32_t FileErrorAlreadyExists = 0x40013;
inline constexpr uint32_t FileErrorAccessDenied = 0x40014;
inline constexpr uint32_t FileErrorLockFailed = 0x40017;
inline constexpr uint32_t FileErrorBackup = 0x40019;
inline constexpr uint32_t FileErrorRecovery = 0x4001A;
inline constexpr uint32_t FileErrorSecurityOnWrite = 0x40023;

// The catalog message of a file error code above, or UINT32_MAX for any
// other code.
uint32_t FileErrorMessageId(uint32_t code);

// The catalog text of a file error code above (owned by the catalog, never
// freed), or null for any other code.
const char16_t* FileErrorText(uint32_t code);

// An error of the code with its catalog text (referenced, not copied) and
// no reason; a code without a message gives an error without text.
// Never throws.
Common::Error MakeFileError(uint32_t code, Common::ErrorLocation location);
