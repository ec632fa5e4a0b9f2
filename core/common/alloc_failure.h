#pragma once

// Where the runtime's own allocations consult the allocation-failure seam
// (common/alloc_failure_testing.h).

namespace Common::Detail {
// True when a test asked this allocation to fail. Cheap when no test did.
bool InjectedAllocationFailure() noexcept;
}  // namespace Common::Detail
