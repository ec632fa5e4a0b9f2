#pragma once

// Where the channel buffer allocators take their memory from the heap, so
// that tests can make each kind of allocation fail and count the blocks
// (network/channel_buffer_testing.h).

#include <cstddef>
#include <memory>
#include <new>

#include "network/channel_buffer_testing.h"

namespace Network::Detail {

// True when a test asked this allocation to fail. Cheap when no test did.
bool InjectedBufferAllocationFailure(Testing::BufferAllocation kind) noexcept;

// A block of size bytes, zero-filled when asked; null when the heap is
// exhausted. Every block goes back through FreeBufferBlock.
void* AllocateBufferBlock(size_t size, bool zeroFilled) noexcept;
void FreeBufferBlock(void* block) noexcept;

// std::allocator, except that a test can make its allocations of kind Kind
// fail. Stateless, so every two of them are equal.
template <typename T, Testing::BufferAllocation Kind>
struct FailableAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = FailableAllocator<U, Kind>;
  };

  FailableAllocator() = default;
  template <typename U>
  FailableAllocator(const FailableAllocator<U, Kind>&) noexcept {}

  T* allocate(size_t count) {
    if (InjectedBufferAllocationFailure(Kind)) {
      throw std::bad_alloc();
    }
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* pointer, size_t count) noexcept { std::allocator<T>().deallocate(pointer, count); }

  template <typename U>
  bool operator==(const FailableAllocator<U, Kind>&) const noexcept {
    return true;
  }
};

// For the shared state of the pointers that the allocators hand out: when it
// cannot be made, the shared pointer's constructor hands the buffer to its
// deleter before the exception leaves it.
using SharedStateAllocator = FailableAllocator<char, Testing::BufferAllocation::SharedState>;

}  // namespace Network::Detail
