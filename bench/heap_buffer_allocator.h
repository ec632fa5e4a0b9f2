#pragma once

// Channel buffers for the session benchmarks until the library's allocators
// are built: every block from the heap, zero-filled, as the default
// allocator will give it; never waits.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "network/channel_buffer.h"

namespace SessionBench {

class HeapBufferAllocator final : public Network::ChannelBufferAllocator {
 public:
  std::shared_ptr<Network::ChannelBuffer> Allocate(uint64_t dataSize, bool) override {
    void* block = std::calloc(1, sizeof(Network::ChannelBuffer) + dataSize);
    if (block == nullptr) {
      throw std::bad_alloc();
    }
    auto* buffer = new (block) Network::ChannelBuffer;
    buffer->Capacity = dataSize;
    buffer->DataSize = dataSize;
    return std::shared_ptr<Network::ChannelBuffer>(buffer, [](Network::ChannelBuffer* released) {
      released->~ChannelBuffer();
      std::free(released);
    });
  }
  void Interrupt() override {}
};

inline std::unique_ptr<Network::ChannelBufferAllocator> MakeBufferAllocator() {
  return std::make_unique<HeapBufferAllocator>();
}

}  // namespace SessionBench
