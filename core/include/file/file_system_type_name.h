#pragma once

// Short names of the file-system types that statfs reports.

#include <cstdint>

// The lower-case name of the file system whose statfs type field is type
// ("ext2", "xfs", ...); only the low 32 bits of type count. A type that is
// not known gives "". Never null; constant data, any thread.
const char* GetFileSystemTypeName(uint64_t type);
