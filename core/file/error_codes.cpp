// The catalog texts of the file error codes.
#include "file/error_codes.h"

#include <array>

#include "common/catalog.h"

namespace {

// Pairs an error code with the id of its text in the message catalog.
struct CodeMessage {
  uint32_t Code;
  uint32_t MessageId;
};

// The size has to follow the number of rows. Too many rows do not compile, but too few leave
// zeroed entries at the end, and code 0 would then be found with message id 0.
constexpr std::array<CodeMessage, 22> CodeMessages = {{
    {FileErrorRead, Common::Msg::FileReadError},
    {FileErrorEndOfFile, Common::Msg::FileEndReached},
    {FileErrorWrite, Common::Msg::FileWriteError},
    {FileErrorDiskFull, Common::Msg::FileDiskFull},
    {FileErrorSeek, Common::Msg::FileSeekError},
    {FileErrorNotEnoughMemory, Common::Msg::FileNotEnoughMemory},
    {FileErrorOpen, Common::Msg::FileOpenError},
    {FileErrorDelete, Common::Msg::FileDeleteError},
    {FileErrorRename, Common::Msg::FileRenameError},
    {FileErrorCreate, Common::Msg::FileCreateError},
    {FileErrorDriveNotReady, Common::Msg::FileDriveNotReady},
    {FileErrorReadOnly, Common::Msg::FileReadOnly},
    {FileErrorCorrupted, Common::Msg::FileCorrupted},
    {FileErrorNotSupported, Common::Msg::FileNotSupported},
    {FileErrorCanceled, Common::Msg::FileCanceled},
    {FileErrorDoesNotExist, Common::Msg::FileDoesNotExist},
    {FileErrorAlreadyExists, Common::Msg::FileAlreadyExists},
    {FileErrorAccessDenied, Common::Msg::FileAccessDenied},
    {FileErrorLockFailed, Common::Msg::FileLockFailed},
    {FileErrorBackup, Common::Msg::FileBackupError},
    {FileErrorRecovery, Common::Msg::FileRecoveryError},
    {FileErrorSecurityOnWrite, Common::Msg::FileSecurityErrorOnWrite},
}};

}  // namespace

// UINT32_MAX stands for "no message", so no row may use it as a message id.
uint32_t FileErrorMessageId(uint32_t code) {
  for (const CodeMessage& entry : CodeMessages) {
    if (entry.Code == code) {
      return entry.MessageId;
    }
  }
  return UINT32_MAX;
}

// Null for a code without a row; the catalog is not asked in that case.
const char16_t* FileErrorText(uint32_t code) {
  const uint32_t messageId = FileErrorMessageId(code);
  return messageId == UINT32_MAX ? nullptr : GetMessage(messageId);
}

// A code without a row still makes an error that carries the code, just with no text: 0x40010 is
// such a code.
Common::Error MakeFileError(uint32_t code, Common::ErrorLocation location) {
  return Common::Error(code, FileErrorText(code), location);
}
