#pragma once

// Backtraces of the calling thread as readable lines, one per frame. Used by
// assertion reports; safe to call from any thread, never throws.

#include <cstddef>

// Receives one frame: its index (0 is the frame of DumpBacktrace itself), the
// formatted line (zero-terminated, cut to BacktraceLineSize - 1 bytes, valid
// only during the call) and the caller's context. Returning false stops the
// walk.
using BacktraceCallback = bool (*)(int frameIndex, const char* line, void* context);

inline constexpr size_t BacktraceLineSize = 1024;
inline constexpr int BacktraceMaxFrames = 256;

// Captures up to maxFrames return addresses (at most BacktraceMaxFrames) and
// hands each frame's line to callback in order. A symbol line
// "module(name+offset) rest" becomes
//   "%-30s ( %-40s  + %-6s) %s"  (module, demangled name, offset, rest)
// or, without an offset, "%-30s ( %-40s    %-6s) %s"; a line without
// parentheses is written "%-40s". When the symbols cannot be had, each line is
// the raw return address.
void DumpBacktrace(BacktraceCallback callback, void* context, int maxFrames);
