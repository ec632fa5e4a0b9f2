// The directory defaults that are not inline.
#include "file/dir.h"

void i_dir::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
  total = 0;
  free = 0;
  available = 0;
  SetNotSupported(TALVERN_LOCATION);
}

// A count of 0 leaves the buffer untouched, so it may then be null.
void i_dir::GetVolumeLabel(char16_t* buffer, int32_t count) {
  if (count != 0) {
    buffer[0] = u'\0';
  }
  SetNotSupported(TALVERN_LOCATION);
}

resolved_link i_dir::ResolveSymLinks(const file_identifier* identifier) {
  i_dir* directory = OpenSubDir(u".");
  // On an error the result of OpenSubDir is passed on as it is, with the error still set.
  if (HasError() || identifier == nullptr) {
    return {directory, nullptr};
  }
  file_identifier* clone = identifier->Clone();
  if (clone != nullptr) {
    return {directory, clone};
  }
  // Without the clone the caller gets neither object, so the opened directory is freed here.
  delete directory;
  SetLastError(MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION));
  return {nullptr, nullptr};
}
