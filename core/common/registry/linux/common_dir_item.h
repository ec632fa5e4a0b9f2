#pragma once

// The item of a directory of key files: each entry of the directory is a
// first-level key, whose file name is a prefix, the key's name and a suffix.

#include <memory>

#include "file/dir.h"
#include "item.h"

namespace Common::Registry {

// Turns a mapped directory into its item: opens the directory, creating it
// and its missing ancestors first. rootDirectory is a directory object of
// "/", owned by the factory; null makes every Create fail with 0xBE0066.
std::unique_ptr<ItemFab> CreateCommonDirItemFab(std::unique_ptr<rio_dir> rootDirectory);

// The key name of a file: the text between prefix and suffix (compared
// exactly) when the file name has both, otherwise the whole file name.
String KeyNameOfFile(const String& fileName, const String& prefix, const String& suffix);

}  // namespace Common::Registry
