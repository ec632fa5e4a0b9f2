/*
 * Marks the file as failed, keeping an earlier error as the cause reported.
 */
#include "refused_write.h"

void RecordWriteRefused(o_file& file) {
  if (!file.HasError()) {
    file.SetLastError(MakeFileError(FileErrorWrite, TALVERN_LOCATION));
  }
}
