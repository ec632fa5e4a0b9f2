#include "channel_buffer_heap.h"

#include <atomic>
#include <cstdlib>

namespace Network {
namespace {

// The kind whose next allocation fails, or NoFailure.
constexpr int NoFailure = -1;
std::atomic<int> PendingFailure{NoFailure};
std::atomic<int64_t> LiveBlocks{0};

}  // namespace

namespace Detail {

bool InjectedBufferAllocationFailure(Testing::BufferAllocation kind) noexcept {
  int expected = static_cast<int>(kind);
  return PendingFailure.load(std::memory_order_relaxed) == expected &&
         PendingFailure.compare_exchange_strong(expected, NoFailure);
}

void* AllocateBufferBlock(size_t size, bool zeroFilled) noexcept {
  if (InjectedBufferAllocationFailure(Testing::BufferAllocation::Block)) {
    return nullptr;
  }
  // calloc rather than malloc and memset: a large block comes as fresh zero
  // pages from the system, committed only as data are written into them.
  void* block = zeroFilled ? std::calloc(1, size) : std::malloc(size);
  if (block != nullptr) {
    LiveBlocks.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

void FreeBufferBlock(void* block) noexcept {
  if (block != nullptr) {
    LiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
  }
}

}  // namespace Detail

namespace Testing {

void FailNextBufferAllocation(BufferAllocation kind) {
  PendingFailure.store(static_cast<int>(kind));
}

void StopFailingBufferAllocations() { PendingFailure.store(NoFailure); }

int64_t LiveBufferBlocks() { return LiveBlocks.load(); }

}  // namespace Testing

}  // namespace Network
