#pragma once

// Small functions between the file object model and its users: taking the
// last error out of an object, reading and writing an exact number of bytes,
// making sure that a directory exists, and sending one control code and
// handing back its outcome.
//
// File objects keep their failures in their last error (file/file.h). The
// functions here that return a Common::Error take the error out of every
// object they used (TakeLastError), so the caller gets the outcome of its
// one call and its objects are left clean. The exact Read and Write instead
// leave their failure in the file, like the file's own operations.
//
// Nothing here throws or keeps state; the objects are used by the calling
// thread only, as any file object is.

#include <cstdint>

#include "common/error.h"
#include "file/dir.h"
#include "file/file.h"

// Returns the last error of object and resets the object's error to success.
Common::Error TakeLastError(file_object& object);

// Reads exactly size bytes into buffer, in as many reads as the file needs:
// only a read that gives nothing is the end. When the file records an error
// itself, that error stays; when it ends before size bytes without one, the
// file records 0x40002 "The end of the file has been reached." (location
// "Read").
void Read(i_file& file, void* buffer, uint64_t size);
// Writes exactly size bytes from buffer. When the file records an error
// itself, that error stays; when it takes fewer bytes without one, the file
// records 0x40004 "The disk is full." (location "Write").
void Write(o_file& file, const void* buffer, uint64_t size);

// Makes sure that directory exists, creating it and every missing ancestor
// from the outermost down, with rights on each (null gives CreateDir's
// default mode). Success when the directory exists afterwards, also when a
// creation finds the directory made meanwhile (0x40013 "The file (folder)
// already exists." anywhere in its error's chain). Otherwise a creation
// error: while no ancestor is found to exist, that of the outermost
// directory tried; on the way down, that of the first that fails.
// Every object it opens is destroyed before it returns; directory is left
// with its error reset.
Common::Error EnsureDirectoryExists(rio_dir& directory, const access_rights* rights);

// The inode flags of the file name in directory: opens it for reading,
// shared so that no whole-file lock is taken, and sends it "GUFL". The
// open's error comes from the directory, any other from the file.
Common::Error GetFileInodeFlags(i_dir& directory, const char16_t* name, uint32_t& flags);

// Send "GMFN" (value out) and "SMFN" to the directory's writing side, and
// "SMUF" to a file. No implementation in this system answers them, so on
// POSIX they give 0x4000E "The operation is not supported.".
Common::Error IoctlGmfn(o_dir& directory, const char16_t* name, uint32_t& value);
Common::Error IoctlSmfn(o_dir& directory, const char16_t* name, uint32_t value);
Common::Error IoctlSmuf(file_object& file, uint32_t value);
