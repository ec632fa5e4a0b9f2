#include "whole_file_io.h"

void ReadWhole(i_file& file, void* buffer, uint64_t size) {
  uint64_t done = 0;
  file.Read(buffer, size, done);
  if (!file.HasError() && done != size) {
    file.SetLastError(MakeFileError(FileErrorEndOfFile, TALVERN_LOCATION));
  }
}

void WriteWhole(o_file& file, const void* buffer, uint64_t size) {
  uint64_t done = 0;
  file.Write(buffer, size, done);
  if (!file.HasError() && done != size) {
    file.SetLastError(MakeFileError(FileErrorDiskFull, TALVERN_LOCATION));
  }
}

void RecordWriteRefused(o_file& file) {
  if (!file.HasError()) {
    file.SetLastError(MakeFileError(FileErrorWrite, TALVERN_LOCATION));
  }
}
