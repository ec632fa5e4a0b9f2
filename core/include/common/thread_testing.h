#pragma once

// Test seam of the own threads.

#include <cstdint>

#include "common/thread.h"

namespace Common::Testing {
// The next count starts of own threads (Common::Thread) fail as if the
// system had no resources left (EAGAIN). Pool threads have their own
// control in the pool library. For tests only.
void FailThreadStarts(uint32_t count);
}  // namespace Common::Testing
