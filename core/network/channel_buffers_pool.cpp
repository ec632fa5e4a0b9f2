#include "channel_buffers_pool.h"

#include <limits>
#include <new>

#include "common/assert.h"

namespace Network {
namespace {

// A pooled block begins with the position of its record in MemoryControl,
// so that freeing a block does not search the records; the buffer's header
// and its data follow.
struct BlockHead {
  Detail::PoolRecords::iterator Record;
};

constexpr uint64_t Granularity = 1024;
constexpr size_t HeadSize = sizeof(BlockHead);
static_assert(HeadSize % alignof(ChannelBuffer) == 0);
constexpr size_t BlockOverhead = HeadSize + sizeof(ChannelBuffer);
// The largest capacity whose block size still fits in a size_t.
constexpr uint64_t MaxCapacity =
    (std::numeric_limits<size_t>::max() - BlockOverhead) / Granularity * Granularity;

BlockHead* HeadOf(ChannelBuffer* buffer) {
  return std::launder(reinterpret_cast<BlockHead*>(reinterpret_cast<char*>(buffer) - HeadSize));
}

// Signals an event on the way out of a scope when asked to. Declared before
// the lock it follows, it signals after the lock has been released, also when
// the scope is left by an exception.
class SignalOnExit {
 public:
  SignalOnExit(Common::Event& event, const bool& signal) : Target(event), Signal(signal) {}
  ~SignalOnExit() {
    if (Signal) {
      Target.Set();
    }
  }
  SignalOnExit(const SignalOnExit&) = delete;
  SignalOnExit& operator=(const SignalOnExit&) = delete;

 private:
  Common::Event& Target;
  const bool& Signal;
};

}  // namespace

// Counts the thread among the waiters for the length of its wait. The wait is
// a cancellation point: a thread stopped there unwinds through the
// destructor, which takes the lock back and counts the thread out as a woken
// one does. The event hands a signal that it had claimed on to the next.
class ChannelBuffersPool::WaiterGuard {
 public:
  WaiterGuard(ChannelBuffersPool& pool, std::unique_lock<Common::Mutex>& lock)
      : Pool(pool), Lock(lock) {
    ++Pool.Waiters;
    Lock.unlock();
  }
  ~WaiterGuard() {
    Lock.lock();
    --Pool.Waiters;
  }
  WaiterGuard(const WaiterGuard&) = delete;
  WaiterGuard& operator=(const WaiterGuard&) = delete;

 private:
  ChannelBuffersPool& Pool;
  std::unique_lock<Common::Mutex>& Lock;
};

ChannelBuffersPool::~ChannelBuffersPool() {
  for (ChannelBuffer* buffer : MemoryControl) {
    Detail::FreeBufferBlock(HeadOf(buffer));
  }
}

std::shared_ptr<ChannelBuffer> ChannelBuffersPool::Allocate(uint64_t dataSize, bool noWait) {
  TALVERN_ASSERT(dataSize);
  if (dataSize > MaxCapacity) {
    throw std::bad_alloc();
  }
  const uint64_t need = (dataSize + Granularity - 1) / Granularity * Granularity;
  bool passOn = false;
  const SignalOnExit passOnAtExit(ReleaseEvent, passOn);
  std::unique_lock lock(Lock);
  ChannelBuffer* buffer = TakeBestFit(need);
  while (buffer == nullptr) {
    if (MakeRoom(need) || noWait) {
      buffer = NewBlock(need);
      break;
    }
    // Every block the pool owns is in use. A request above the limit could
    // be served only once every one of them had come back, which may never
    // happen while their reader waits for the data this one is to hold.
    if (need > Limit) {
      throw std::bad_alloc();
    }
    if (Interrupted) {
      return nullptr;
    }
    WaitForRelease(lock);
    // A release wakes one waiter. With more waiting and room beside this
    // request, or after an interrupt, this one wakes the next on its way out.
    passOn = Waiters > 0 && (Interrupted || (Total < Limit && need < Limit - Total));
    buffer = TakeBestFit(need);
  }
  buffer->DataSize = dataSize;
  lock.unlock();
  // When the shared state cannot be made, the constructor hands the buffer
  // to the deleter, so back to the pool, before it throws.
  return std::shared_ptr<ChannelBuffer>(buffer, BuffersDeleter{this}, Detail::SharedStateAllocator());
}

void ChannelBuffersPool::Interrupt() {
  bool wake = false;
  {
    std::lock_guard lock(Lock);
    Interrupted = true;
    wake = Waiters > 0;
  }
  if (wake) {
    ReleaseEvent.Set();
  }
}

uint32_t ChannelBuffersPool::WaitingThreads() {
  std::lock_guard lock(Lock);
  return Waiters;
}

void ChannelBuffersPool::Release(ChannelBuffer* buffer) noexcept {
  bool wake = false;
  {
    std::lock_guard lock(Lock);
    TALVERN_ASSERT(!MemoryControl.empty());
    if (MemoryControl.empty()) {
      return;
    }
    // An empty block is not kept: it would only ever serve empty requests.
    if (Total > Limit || buffer->Capacity == 0) {
      FreeBlock(buffer);
      wake = Waiters > 0 && Total <= Limit;
    } else {
      buffer->DataSize = 0;
      buffer->ReadOffset = 0;
      buffer->WriteOffset = 0;
      InsertFree(buffer);
      wake = Waiters > 0;
    }
  }
  if (wake) {
    ReleaseEvent.Set();
  }
}

ChannelBuffer* ChannelBuffersPool::TakeBestFit(uint64_t need) {
  for (ChannelBuffer* buffer = FirstFree; buffer != nullptr; buffer = buffer->Next) {
    if (buffer->Capacity >= need) {
      RemoveFree(buffer);
      TALVERN_ASSERT(!buffer->WriteOffset);
      TALVERN_ASSERT(!buffer->ReadOffset);
      buffer->WriteOffset = 0;
      buffer->ReadOffset = 0;
      return buffer;
    }
  }
  return nullptr;
}

bool ChannelBuffersPool::MakeRoom(uint64_t need) {
  if (Total == 0) {
    return true;
  }
  while (!FitsWithin(need)) {
    if (LastFree == nullptr) {
      return false;
    }
    ChannelBuffer* largest = LastFree;
    RemoveFree(largest);
    FreeBlock(largest);
    if (Total == 0) {
      return true;
    }
  }
  return true;
}

ChannelBuffer* ChannelBuffersPool::NewBlock(uint64_t need) {
  // The record first: when the block cannot be had, the new record stays
  // spare and nothing else has changed.
  if (SpareRecords.empty()) {
    SpareRecords.emplace_back(nullptr);
  }
  void* block = Detail::AllocateBufferBlock(BlockOverhead + need, false);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  const Detail::PoolRecords::iterator record = SpareRecords.begin();
  MemoryControl.splice(MemoryControl.end(), SpareRecords, record);
  new (block) BlockHead{record};
  auto* buffer = new (static_cast<char*>(block) + HeadSize) ChannelBuffer{};
  buffer->Capacity = need;
  *record = buffer;
  Total += need;
  return buffer;
}

void ChannelBuffersPool::FreeBlock(ChannelBuffer* buffer) noexcept {
  BlockHead* head = HeadOf(buffer);
  const Detail::PoolRecords::iterator record = head->Record;
  *record = nullptr;
  SpareRecords.splice(SpareRecords.end(), MemoryControl, record);
  Total -= buffer->Capacity;
  Detail::FreeBufferBlock(head);
}

// Before the first free buffer of at least the same capacity, so that of equal
// ones the last returned is handed out first.
void ChannelBuffersPool::InsertFree(ChannelBuffer* buffer) noexcept {
  ChannelBuffer* after = FirstFree;
  while (after != nullptr && after->Capacity < buffer->Capacity) {
    after = after->Next;
  }
  buffer->Next = after;
  buffer->Prev = after != nullptr ? after->Prev : LastFree;
  (buffer->Prev != nullptr ? buffer->Prev->Next : FirstFree) = buffer;
  (after != nullptr ? after->Prev : LastFree) = buffer;
}

void ChannelBuffersPool::RemoveFree(ChannelBuffer* buffer) noexcept {
  (buffer->Prev != nullptr ? buffer->Prev->Next : FirstFree) = buffer->Next;
  (buffer->Next != nullptr ? buffer->Next->Prev : LastFree) = buffer->Prev;
  buffer->Next = nullptr;
  buffer->Prev = nullptr;
}

void ChannelBuffersPool::WaitForRelease(std::unique_lock<Common::Mutex>& lock) {
  const WaiterGuard waiting(*this, lock);
  ReleaseEvent.Wait();
}

}  // namespace Network
