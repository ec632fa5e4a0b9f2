// Taking errors out of file objects, exact reads and writes, and the
// control-code wrappers.
#include "file/file_utilities.h"

#include <algorithm>
#include <memory>

#include "file/control_code_records.h"

Common::Error TakeLastError(file_object& object) {
  Common::Error error = object.GetLastError();
  object.SetLastError(Common::Error());
  return error;
}

void Read(i_file& file, void* buffer, uint64_t size) {
  // A file may give fewer bytes than asked before its end (a pipe, a reader
  // over a stream); only a read that gives none is the end, so the outcome
  // never depends on how the file splits its reads.
  uint64_t done = 0;
  while (done < size && !file.HasError()) {
    uint64_t part = 0;
    file.Read(static_cast<uint8_t*>(buffer) + done, size - done, part);
    if (part == 0) {
      break;
    }
    done += std::min(part, size - done);
  }
  if (!file.HasError() && done != size) {
    file.SetLastError(MakeFileError(FileErrorEndOfFile, TALVERN_LOCATION));
  }
}

void Write(o_file& file, const void* buffer, uint64_t size) {
  uint64_t done = 0;
  file.Write(buffer, size, done);
  if (!file.HasError() && done != size) {
    file.SetLastError(MakeFileError(FileErrorDiskFull, TALVERN_LOCATION));
  }
}

Common::Error GetFileInodeFlags(i_dir& directory, const char16_t* name, uint32_t& flags) {
  const std::unique_ptr<ri_file> file(directory.OpenFile(name, true));
  if (file == nullptr) {
    return TakeLastError(directory);
  }
  inode_flags_record record;
  file->IOCTL(&record.Control);
  flags = record.Flags;
  return TakeLastError(*file);
}

Common::Error IoctlGmfn(o_dir& directory, const char16_t* name, uint32_t& value) {
  entry_value_record record{{ControlCodeGetEntryValue}, name, 0};
  directory.IOCTL(&record.Control);
  value = record.Value;
  return TakeLastError(directory);
}

Common::Error IoctlSmfn(o_dir& directory, const char16_t* name, uint32_t value) {
  entry_value_record record{{ControlCodeSetEntryValue}, name, value};
  directory.IOCTL(&record.Control);
  return TakeLastError(directory);
}

Common::Error IoctlSmuf(file_object& file, uint32_t value) {
  file_value_record record;
  record.Value = value;
  file.IOCTL(&record.Control);
  return TakeLastError(file);
}
