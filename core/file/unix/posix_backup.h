#pragma once

// The POSIX directory's answers to "BKUP" and "RSTR": the common chunks of
// backup/backup.h and backup/restore.h, plus the extended attributes and
// inode flags, which need the system.

#include <cstdint>

#include "common/error.h"
#include "file/backup_stream.h"
#include "file/dir.h"

class posix_dir;

// Describes the entry (null: the directory itself) as chunks 1, 4, 5, 6,
// 7, 8 and 10 as the flags allow. Opening the contents never follows a
// symbolic link and never waits on a FIFO.
Common::Error PosixBackupFile(posix_dir& directory, const file_identifier* entry,
                              const backup_stream_record& stream);

// Reads one extended attribute of path without following a final symbolic
// link: with a null buffer and size 0 it reports the value's length. A
// failure gives 0x40001 "Error occurred while reading the file." naming the
// path and the attribute (or the code its errno maps to).
Common::Error GetXattr(const char* path, const char* name, void* buffer, uint64_t size,
                       uint64_t& length);

// Recreates the entry name in directory (whose path text, ending in "/", is
// directoryPath) from the stream's chunks. Every failure comes back as
// 0x4001A "Error occurred while recovering." with the failure as reason.
Common::Error PosixRestoreFile(o_dir& directory, const char16_t* directoryPath,
                               const char16_t* name, const backup_stream_record& stream);
