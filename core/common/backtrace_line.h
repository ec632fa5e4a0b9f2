#pragma once

// The pieces of a backtrace that assertion reports use and that tests check
// on their own: the line of one frame, and a walk that starts at a report's
// caller.

#include <cstddef>
#include <cstdint>

#include "common/backtrace.h"

namespace Common::Detail {

// What the loader tells of one return address. Pointers are borrowed.
struct BacktraceFrame {
  const void* ReturnAddress = nullptr;
  // The module's absolute path; null when no loaded module holds the code.
  const char* ModulePath = nullptr;
  // The call's offset from the module's load base (see DumpBacktrace).
  uintptr_t ModuleOffset = 0;
  // The visible symbol that holds the call, as the module names it (mangled
  // for C++); null when none does.
  const char* Symbol = nullptr;
};

// Formats one frame as DumpBacktrace describes into out (size bytes,
// size > 0, always zero-terminated; longer lines are cut). Allocates only to
// demangle, and shows the name as it stands when that fails.
void FormatBacktraceLine(const BacktraceFrame& frame, char* out, size_t size) noexcept;

// DumpBacktrace for a report: the walk starts at the frame that
// returnAddress returns into, which is index 0, so the report's own frames
// are left out. When the capture does not hold that frame, every frame is
// handed on, starting at this function's own.
void DumpBacktraceFrom(const void* returnAddress, BacktraceCallback callback, void* context,
                       int maxFrames);

}  // namespace Common::Detail
