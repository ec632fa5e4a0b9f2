#pragma once

// The item of one key file, held in memory while any handle needs it: read
// under a shared lock when made, changed in memory only, and written back
// when destroyed, merged with what other writers committed meanwhile.

#include <memory>

#include "file_accessor.h"
#include "item.h"

namespace Common::Registry {

// Loads the file of keyName through the accessor. Never fails: a missing
// file gives an empty key.
std::unique_ptr<Item> CreateFileItem(std::unique_ptr<FileAccessor> accessor, const String& keyName);

}  // namespace Common::Registry
