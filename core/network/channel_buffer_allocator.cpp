// The two allocators behind CreateDefaultBufferAllocator and
// CreatePooledBufferAllocator.
#include <limits>
#include <new>

#include "channel_buffer_heap.h"
#include "channel_buffers_pool.h"
#include "network/channel_buffer.h"

namespace Network {
namespace {

// The header was built with placement new inside a raw heap block, so its destructor is run by
// hand and the block goes back through FreeBufferBlock, which also keeps the count of live blocks
// right.
void FreeHeapBuffer(ChannelBuffer* buffer) noexcept {
  buffer->~ChannelBuffer();
  Detail::FreeBufferBlock(buffer);
}

class DefaultBufferAllocator final : public ChannelBufferAllocator {
 public:
  std::shared_ptr<ChannelBuffer> Allocate(uint64_t dataSize, bool) override {
    // The header shares one block with the data. Subtracting its size from the limit keeps the
    // check itself from wrapping, as adding it to dataSize could.
    if (dataSize > std::numeric_limits<size_t>::max() - sizeof(ChannelBuffer)) {
      throw std::bad_alloc();
    }
    // Zero-filled here, unlike the pool's blocks, which may be reused with old data in them.
    void* block = Detail::AllocateBufferBlock(sizeof(ChannelBuffer) + dataSize, true);
    if (block == nullptr) {
      throw std::bad_alloc();
    }
    auto* buffer = new (block) ChannelBuffer{};
    buffer->Capacity = dataSize;
    buffer->DataSize = dataSize;
    // When the shared state cannot be made, the constructor frees the block
    // through the deleter before it throws.
    return std::shared_ptr<ChannelBuffer>(buffer, &FreeHeapBuffer, Detail::SharedStateAllocator());
  }
  // Nothing waits here.
  void Interrupt() override {}
};

class PooledBufferAllocator final : public ChannelBufferAllocator {
 public:
  explicit PooledBufferAllocator(uint64_t limit) : Pool(limit) {}
  std::shared_ptr<ChannelBuffer> Allocate(uint64_t dataSize, bool noWait) override {
    return Pool.Allocate(dataSize, noWait);
  }
  void Interrupt() override { Pool.Interrupt(); }

 private:
  // The buffers' deleters point back into this member, and its destructor frees blocks still in
  // use, so the allocator must outlive the buffers it handed out.
  ChannelBuffersPool Pool;
};

}  // namespace
}  // namespace Network

std::unique_ptr<Network::ChannelBufferAllocator> CreateDefaultBufferAllocator() {
  return std::make_unique<Network::DefaultBufferAllocator>();
}

std::unique_ptr<Network::ChannelBufferAllocator> CreatePooledBufferAllocator(uint64_t limit) {
  return std::make_unique<Network::PooledBufferAllocator>(limit);
}
