#pragma once

// Test seams of the channel buffer allocators (channel_buffer.h).

#include <cstdint>

namespace Network::Testing {

// The heap allocations that a buffer allocation makes: the block itself, the
// pool's record of a block it owns (made only when no record of a freed
// block is left over), and the shared state of the pointer handed out.
enum class BufferAllocation { Block, PoolRecord, SharedState };

// The next allocation of that kind, by any allocator on any thread, fails as
// if the heap were exhausted. Only one failure is pending at a time: a later
// call replaces an earlier one that has not struck yet.
void FailNextBufferAllocation(BufferAllocation kind);
void StopFailingBufferAllocations();

// Blocks of both allocators, process-wide, that were allocated and are not
// yet freed; tests compare it before and after.
int64_t LiveBufferBlocks();

}  // namespace Network::Testing
