#pragma once

// The backup of one directory entry through the file model alone: the
// attribute word, contents, times and node chunks, which any directory
// implementation can describe. The POSIX directory adds the chunks that need
// the system (unix/posix_backup.h).

#include <memory>

#include "common/error.h"
#include "file/backup_stream.h"
#include "file/dir.h"
#include "file/file.h"

// Opens a regular entry for its contents chunk, or returns null with the
// reason in the directory's last error.
using BackupEntryOpener = std::unique_ptr<ri_file> (*)(i_dir& directory,
                                                       const file_identifier* entry);

// Writes chunks 1, 4, 5 and 6 of the entry (null: the directory itself) as
// the stream's flags allow. A failure after the entry was found comes back
// as 0x40019 "Error occurred while backing up." naming the directory's path
// and the entry's name, with the failure as its reason. open defaults to the
// directory's shared OpenFile.
Common::Error CommonBackupFile(i_dir& directory, const file_identifier* entry,
                               const backup_stream_record& stream,
                               BackupEntryOpener open = nullptr);

// Copies the readable file into the chunk in pieces of 16384 bytes read
// straight into buffers of the chunk's allocator, testing the callback's
// cancellation before each read and each write.
Common::Error BackupPlainStream(i_file& file, BackupChunk& chunk,
                                const backup_stream_record& stream);
