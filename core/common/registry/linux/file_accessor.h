#pragma once

// All file work of one key file: the locks, the temporary file and the
// replacement of the key file by it.

#include <memory>

#include "common/error.h"
#include "common/non_copyable.h"
#include "common/text.h"
#include "file/dir.h"
#include "file/file.h"

namespace Common::Registry {

class FileAccessor : private NonCopyable {
 public:
  virtual ~FileAccessor() = default;
  // The key file opened for reading, with a shared lock on its first byte.
  virtual Error LockShared(std::unique_ptr<ri_file>& file) = 0;
  // The key file opened for reading and writing (created when missing),
  // with an exclusive lock on its first byte.
  virtual Error LockExclusive(std::unique_ptr<rio_file>& file) = 0;
  // A new, empty temporary file beside the key file.
  virtual Error CreateTemporary(std::unique_ptr<ro_file>& file) = 0;
  // Replaces the key file by the temporary file.
  virtual Error Commit() = 0;
  // Removes the key file under its exclusive lock, so that a writer that
  // holds the lock now cannot bring the key back with its rename. An entry
  // that is no regular file is removed as the directory removes it.
  virtual Error Remove() = 0;
};

// The accessor of the file name in the directory, whose object it takes.
std::unique_ptr<FileAccessor> CreateCommonFileAccessor(std::unique_ptr<rio_dir> directory,
                                                       const String& fileName);

}  // namespace Common::Registry
