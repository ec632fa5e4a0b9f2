#pragma once

// How the XML writers refuse a tree that would not read back the same.

#include "file/file.h"

// Records 0x40003 "Error occurred while writing to the file." unless the file
// already holds an error.
void RecordWriteRefused(o_file& file);
