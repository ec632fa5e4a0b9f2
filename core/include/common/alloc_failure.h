#pragma once

// A test seam for allocation failures. The runtime's own allocations of error
// nodes and similar blocks pass through InjectedAllocationFailure, so tests can
// make the n-th of them fail without patching code.

namespace Common::Testing {
// The next `skip` allocations succeed, the `count` after them fail.
void FailAllocations(int skip, int count = 1);
void StopFailingAllocations();
}  // namespace Common::Testing

namespace Common::Detail {
// True when a test asked this allocation to fail. Cheap when no test did.
bool InjectedAllocationFailure() noexcept;
}  // namespace Common::Detail
