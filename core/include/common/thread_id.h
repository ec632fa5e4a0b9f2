#pragma once

#include <cstdint>

namespace Common {
// The calling thread's POSIX id as a 64-bit value; never 0 for a live thread.
uint64_t GetCurrentThreadId();
}  // namespace Common
