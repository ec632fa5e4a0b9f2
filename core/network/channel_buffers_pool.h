#pragma once

// The pool behind CreatePooledBufferAllocator (network/channel_buffer.h).
//
// Released blocks wait on a free list, ordered by ascending capacity, for the
// next request: the first that fits is taken, so the smallest (best fit).
// Capacities are whole kibibytes, so that similar sizes share blocks. The
// capacities of all blocks the pool owns, free or in use, are bounded by its
// limit: a request that no free block fits frees the largest free blocks
// until a new block fits beside the rest; with nothing left to free it waits
// until a buffer is released. That wait is the back-pressure a full pool puts
// on the session that reads into it. A request always succeeds when the pool
// owns no block, and with noWait; both may take the pool past its limit,
// which the releases then bring it back under.
//
// Concurrency: the mutex guards every field. It is held neither while a
// thread waits nor while the release event is signalled. A release wakes one
// waiter (auto-reset event); a woken waiter that sees more waiters and room
// beside its own request wakes the next once it has its buffer, so that
// waiters leave one after another while the room lasts. After Interrupt every
// woken waiter wakes the next, so that all of them leave.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "channel_buffer_heap.h"
#include "common/event.h"
#include "common/mutex.h"
#include "common/non_copyable.h"
#include "network/channel_buffer.h"

namespace Network {

namespace Detail {
// One record per block that a pool owns, naming the block's buffer.
using PoolRecords =
    std::list<ChannelBuffer*, FailableAllocator<ChannelBuffer*, Testing::BufferAllocation::PoolRecord>>;
}  // namespace Detail

class ChannelBuffersPool : Common::NonCopyable {
 public:
  explicit ChannelBuffersPool(uint64_t limit) : Limit(limit) {}
  // Frees every block the pool owns, also those still in use: every buffer
  // must have been released before.
  ~ChannelBuffersPool();

  // As ChannelBufferAllocator::Allocate; the last reference to the buffer
  // hands it back to this pool.
  std::shared_ptr<ChannelBuffer> Allocate(uint64_t dataSize, bool noWait);
  // As ChannelBufferAllocator::Interrupt.
  void Interrupt();

  // The threads inside Allocate's wait now; for tests.
  uint32_t WaitingThreads();

  // The deleter of the pool's shared pointers.
  struct BuffersDeleter {
    ChannelBuffersPool* Pool;
    void operator()(ChannelBuffer* buffer) const noexcept { Pool->Release(buffer); }
  };

 private:
  class WaiterGuard;

  // Keeps the buffer for reuse, or frees it when the pool is above its limit.
  void Release(ChannelBuffer* buffer) noexcept;

  // All that follow require Lock.
  // The smallest free buffer of at least need bytes, out of the free list.
  ChannelBuffer* TakeBestFit(uint64_t need);
  // Frees the largest free blocks until a block of need bytes fits within
  // the limit; false when it still does not once the free list is empty.
  bool MakeRoom(uint64_t need);
  // Throws std::bad_alloc when the heap is exhausted; then nothing changed.
  ChannelBuffer* NewBlock(uint64_t need);
  void FreeBlock(ChannelBuffer* buffer) noexcept;
  void InsertFree(ChannelBuffer* buffer) noexcept;
  void RemoveFree(ChannelBuffer* buffer) noexcept;
  bool FitsWithin(uint64_t need) const { return Total <= Limit && need <= Limit - Total; }
  // Waits for the release event with lock released; returns with it held,
  // also when the thread is stopped in the wait.
  void WaitForRelease(std::unique_lock<Common::Mutex>& lock);

  Common::Mutex Lock;
  ChannelBuffer* FirstFree = nullptr;  // the smallest free buffer
  ChannelBuffer* LastFree = nullptr;   // the largest
  Detail::PoolRecords MemoryControl;
  // Records of freed blocks, for later blocks; they name no buffer.
  Detail::PoolRecords SpareRecords;
  uint64_t Total = 0;  // the capacities of all owned blocks
  const uint64_t Limit;
  Common::Event ReleaseEvent{false, false};
  uint32_t Waiters = 0;
  bool Interrupted = false;
};

}  // namespace Network
