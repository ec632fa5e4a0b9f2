#pragma once

// Blocks that hold a channel's data: what a session received for a channel,
// one block per data packet, and what a channel holds back until its peer
// has confirmed it, one block per queued send. The session's receive thread
// fills a block while the channel's reader drains it; the offsets say how far
// each has come.
//
// Blocks come from an allocator that each session owns. The default
// allocator takes every block from the heap. The pooled allocator keeps
// released blocks for reuse and bounds the bytes it holds: when it is full,
// Allocate waits until the application releases data, which is how a server
// puts back-pressure on its peers.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/non_copyable.h"

namespace Network {

// A header followed, in the same allocation, by its data bytes. Invariant:
// ReadOffset <= WriteOffset <= DataSize <= Capacity.
struct ChannelBuffer {
  // A block that holds a session data packet begins with the sender's
  // channel id.
  static constexpr size_t PREFIX_SIZE = 4;

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }

  uint64_t Capacity = 0;          // data bytes the block can hold; only its pool reads it
  uint64_t DataSize = 0;          // bytes this use of the block will hold
  uint64_t ReadOffset = 0;        // first data byte the reader has not consumed
  uint64_t WriteOffset = 0;       // data bytes written so far
  ChannelBuffer* Next = nullptr;  // the pool's free list; null while in use
  ChannelBuffer* Prev = nullptr;
};

// Any thread may allocate, and release a block by dropping its last
// reference. Every block must have been released before its allocator is
// destroyed. The order of the virtual operations is part of the contract.
class ChannelBufferAllocator : Common::NonCopyable {
 public:
  // A block with DataSize = dataSize and both offsets 0. Without noWait, a
  // full pool waits until blocks are released. Throws std::bad_alloc when
  // the heap is exhausted (nothing is then held or leaked), and when a pool
  // without noWait is asked for more than its limit while blocks are in use
  // (that wait could only end once every one of them had come back). Null
  // when the allocator was interrupted and the request would have to wait.
  // A dataSize of 0 is the caller's fault: a pool reports it as an
  // assertion and hands out an empty buffer.
  virtual std::shared_ptr<ChannelBuffer> Allocate(uint64_t dataSize, bool noWait) = 0;
  virtual ~ChannelBufferAllocator() = default;
  // Wakes every Allocate that waits now and makes every later one that
  // would wait return null at once, so that the session that owns the
  // allocator can end its threads. Safe from any thread. Cannot be undone.
  virtual void Interrupt() = 0;

 protected:
  ChannelBufferAllocator() = default;
};

}  // namespace Network

// Every block from the heap, its data bytes zero-filled; never waits.
std::unique_ptr<Network::ChannelBufferAllocator> CreateDefaultBufferAllocator();
// A pool that holds at most limit bytes of blocks, except that a request
// succeeds when the pool owns no block, and with noWait.
std::unique_ptr<Network::ChannelBufferAllocator> CreatePooledBufferAllocator(uint64_t limit);
