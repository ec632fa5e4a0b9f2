#pragma once

// Checked closing of descriptors and C streams.
//
// Closing a descriptor that is not open may, in a threaded process, close one
// that another thread has just obtained, so it is treated as a fault. What a
// fault does is fixed at load from "KORVANE_SAFE_CLOSE": unset aborts the
// process; a value containing "break" raises a breakpoint trap (and returns the
// failure if a debugger continues); one containing "abort" aborts; any other
// value returns the failure to the caller. Safe from any thread.

#include <cstdio>

// close(fd) through the C library's own close, bypassing any other definition
// in the process. Returns its result with errno as close left it; only EBADF
// (the descriptor was not open) is a fault. Every other failure is returned.
int SafeClose(int fd);

// fclose(stream) through the C library's own fclose; the stream is released
// whatever the result. Only EBADF (the stream's descriptor was not open, or
// stream is null) is a fault; a failed final flush (ENOSPC, EIO, ...) is
// returned as EOF with its errno, never acted upon.
int SafeFclose(FILE* stream);
