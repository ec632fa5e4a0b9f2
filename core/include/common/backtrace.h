#pragma once

// Backtraces of the calling thread as readable lines, one per frame. Used by
// assertion reports; safe to call from any thread, never throws. It reaches
// no cancellation point of its own; the callback may.

#include <cstddef>

// Receives one frame: its index (0 is the frame of DumpBacktrace itself), the
// formatted line (zero-terminated, cut to BacktraceLineSize - 1 bytes, valid
// only during the call) and the caller's context. Returning false stops the
// walk.
using BacktraceCallback = bool (*)(int frameIndex, const char* line, void* context);

inline constexpr size_t BacktraceLineSize = 1024;
inline constexpr int BacktraceMaxFrames = 256;

// Captures up to maxFrames return addresses (at most BacktraceMaxFrames) and
// hands each frame's line to callback in order. A frame in a loaded module is
//   "%-30s ( %-40s  + %-6s) [%p]"
// with the module's absolute path, the demangled name of the visible symbol
// that holds the call (blank for hidden code, such as all of this library's
// own), the offset and the return address. The offset, in hexadecimal, is
// that of the call (the byte before the return address) from the module's
// load base, so `addr2line -e MODULE OFFSET` names the calling line, whether
// or not a name is shown. A frame that no module holds is its return address,
// "[%p]" padded to 40 columns.
void DumpBacktrace(BacktraceCallback callback, void* context, int maxFrames);
