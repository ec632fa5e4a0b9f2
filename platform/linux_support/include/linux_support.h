#pragma once

// The platform's Linux support library, as far as the library uses it.
//
// Every function may be called from any thread.

#include <fcntl.h>
#include <sys/types.h>

namespace DodovAz {

// Prepares the platform's network layer; the library calls it before it
// creates a socket or converts an address. Calling it again does nothing
// more. The library passes (true, true) and relies on nothing it returns.
bool NetDHCPInit(bool, bool);

}  // namespace DodovAz

extern "C" {

// Opens the NUL-terminated native path with the POSIX open flags; mode gives
// the permission bits of a file that the call creates. Returns a descriptor
// that the ordinary POSIX calls accept, or -1 with errno set. The descriptor
// is close-on-exec whatever the flags say.
int DodovAzOpen(const char* path, int flags, mode_t mode);

// Closes a descriptor. Returns 0, or -1 with errno set; the descriptor is
// gone in either case.
int DodovAzClose(int descriptor);

// Takes or releases a lock on a range of the file, as lock describes it:
// l_type F_RDLCK (shared), F_WRLCK (exclusive) or F_UNLCK (release),
// l_whence, l_start, and l_len, where 0 reaches to the end of the file
// however large it grows. l_pid is not looked at.
//
// A lock belongs to the open file behind the descriptor, not to the process:
// it is held until it is released or the last descriptor of that open file
// is closed, closing another descriptor of the same file leaves it alone,
// and locks taken through two opens of one file exclude each other also
// within one process. Locks are seen by other processes.
//
// command is F_SETLK, which fails at once on a conflict (errno EAGAIN or
// EACCES), or F_SETLKW, which waits until the lock is granted, also across
// signals; any other command fails with EINVAL. Returns 0 when the lock is
// granted or released, -1 with errno set otherwise.
int DodovAzRangeLock(int descriptor, int command, const struct flock* lock);

}  // extern "C"
