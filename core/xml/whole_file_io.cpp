#include "whole_file_io.h"

#include <algorithm>

void ReadWhole(i_file& file, void* buffer, uint64_t size) {
  // A file may give fewer bytes than asked before its end (a pipe, a slow
  // device); only a read that gives none is the end.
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
