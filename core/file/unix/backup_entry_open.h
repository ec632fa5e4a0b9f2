#pragma once

// How the POSIX backup opens an entry to read it: the listing said what the
// entry was, but another process may have put a symbolic link, a FIFO or a
// device in its place since. So the open never follows a final link and
// never waits for a FIFO's writer, and what it opened is checked before it
// is read.

#include <memory>

#include "common/error.h"
#include "file/dir.h"
#include "file/file.h"
#include "unix/posix_file.h"

// What an entry opened for the backup may be.
enum class BackupEntryKinds { RegularFile, RegularFileOrDirectory };

// Opens path (a full native path) for reading with O_NOFOLLOW and
// O_NONBLOCK, shared (no whole-file lock), then makes its reads blocking
// again. Null, with error set, when the open fails (the open errors of
// OpenPosixFile; a final symbolic link gives the errno ELOOP) or the entry
// is not of kinds: 0x40007 "Error occurred while opening the file." naming
// the path. On success error is reset.
std::unique_ptr<posix_file> OpenEntryForBackup(const char* path, BackupEntryKinds kinds,
                                               Common::Error& error);

// The BackupEntryOpener of the POSIX directory: the entry's regular file
// opened by OpenEntryForBackup, or null with the reason in the directory,
// which must be a posix_dir (any other gives 0x40007).
std::unique_ptr<ri_file> OpenBackupContents(i_dir& directory, const file_identifier* entry);
