#pragma once

// Whole-buffer reads and writes of the XML formats.

#include <cstdint>

#include "file/file.h"

// Reads exactly size bytes, in as many reads as the file needs until one
// gives nothing; when the file holds no error afterwards but fewer came,
// records 0x40002 "The end of the file has been reached." in it.
void ReadWhole(i_file& file, void* buffer, uint64_t size);

// Writes exactly size bytes; when the file holds no error afterwards but
// fewer went, records 0x40004 "The disk is full." in it.
void WriteWhole(o_file& file, const void* buffer, uint64_t size);

// Records 0x40003 "Error occurred while writing to the file." unless the file
// already holds an error: how a writer refuses a tree that it cannot write
// so that it reads back the same.
void RecordWriteRefused(o_file& file);
