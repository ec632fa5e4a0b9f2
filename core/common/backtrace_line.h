#pragma once

// The formatting of one backtrace frame, apart from the capture so that it can
// be checked against hand-written symbol lines.

#include <cstddef>

namespace Common::Detail {
// Formats one symbol line as DumpBacktrace describes into out (size bytes,
// size > 0, always zero-terminated; longer lines are cut).
void FormatBacktraceLine(const char* symbolLine, char* out, size_t size) noexcept;
}  // namespace Common::Detail
