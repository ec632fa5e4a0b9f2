#pragma once

// A test seam for allocation failures. The runtime's own allocations of error
// nodes and similar blocks ask whether a test wants them to fail, so tests can
// make the n-th of them fail without patching code.

namespace Common::Testing {
// The next `skip` allocations succeed, the `count` after them fail.
void FailAllocations(int skip, int count = 1);
void StopFailingAllocations();
}  // namespace Common::Testing
