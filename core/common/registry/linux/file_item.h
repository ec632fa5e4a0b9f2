#pragma once

// The item of one key file, held in memory while any handle needs it: read
// under a shared lock when made, changed in memory only, and written back
// when destroyed, merged with what other writers committed meanwhile.

#include <memory>

#include "file_accessor.h"
#include "item.h"

namespace Common::Registry {

// Loads the file of keyName through the accessor. Never fails: a missing,
// unreadable or invalid file gives an empty key. Only changes make the item
// write back, so a process that merely read a key never replaces its file;
// created says that the key is being created, which counts as a change: its
// file comes into being at release even when nothing was put in it.
std::unique_ptr<Item> CreateFileItem(std::unique_ptr<FileAccessor> accessor, const String& keyName,
                                     bool created = false);

}  // namespace Common::Registry
