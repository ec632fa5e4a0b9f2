// The root of the file object model.
#include "file/file.h"

file_object::~file_object() = default;

void file_object::IOCTL(control_code_record* record) {
  (void)record;
  SetNotSupportedKeepingError(TALVERN_LOCATION);
}
