/*
 * Checks both buffer allocators through their public interface: contents and lifetime of the
 * blocks, waiting and interruption, oversized requests and a failing heap. Leaks are found by
 * comparing the heap's count of live blocks with a baseline taken inside each test, since that
 * count is shared by the whole process. Heap failures are injected one at a time through the
 * testing hooks.
 */
#include "network/channel_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "network/channel_buffer_testing.h"
#include "testing/socket_test_support.h"

namespace {

using Network::ChannelBuffer;
using Network::ChannelBufferAllocator;
using Network::Testing::BufferAllocation;
using Network::Testing::LiveBufferBlocks;
using Buffer = std::shared_ptr<ChannelBuffer>;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MaxSize = std::numeric_limits<uint64_t>::max();

bool AllZero(const ChannelBuffer& buffer) {
  const uint8_t* data = buffer.Data();
  return std::all_of(data, data + buffer.DataSize, [](uint8_t byte) { return byte == 0; });
}

TEST(DefaultBufferAllocator, HandsOutZeroFilledBlocksAndFreesEachOnItsLastRelease) {
  const std::unique_ptr<ChannelBufferAllocator> allocator = CreateDefaultBufferAllocator();
  const int64_t blocks = LiveBufferBlocks();
  // The second round would reveal a block that came back from the heap still carrying the 0xAB
  // bytes written in the first.
  for (int round = 0; round < 2; ++round) {
    Buffer buffer = allocator->Allocate(1000, false);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->DataSize, 1000u);
    EXPECT_GE(buffer->Capacity, buffer->DataSize);
    EXPECT_EQ(buffer->ReadOffset, 0u);
    EXPECT_EQ(buffer->WriteOffset, 0u);
    EXPECT_EQ(buffer->Next, nullptr);
    EXPECT_EQ(buffer->Prev, nullptr);
    EXPECT_TRUE(AllZero(*buffer)) << "round " << round;
    std::memset(buffer->Data(), 0xAB, buffer->DataSize);
    const Buffer copy = buffer;
    buffer.reset();
    // The copy still owns the block after the reset; it is freed only when the copy goes at the
    // end of the round.
    EXPECT_EQ(LiveBufferBlocks(), blocks + 1);
  }
  EXPECT_EQ(LiveBufferBlocks(), blocks);
}

TEST(DefaultBufferAllocator, NeverWaitsAndAnInterruptChangesNothing) {
  const std::unique_ptr<ChannelBufferAllocator> allocator = CreateDefaultBufferAllocator();
  allocator->Interrupt();
  std::vector<Buffer> held;
  for (int i = 0; i < 16; ++i) {
    // Doubles from 1 KiB to 32 MiB with everything held, nearly 64 MiB in all, and without noWait,
    // so a limit would show up as a hang or a null buffer.
    held.push_back(allocator->Allocate(KiB << i, false));
    ASSERT_TRUE(held.back()) << i;
  }
}

TEST(PooledBufferAllocator, ReusesReleasedBlocksAndItsInterruptEndsAWait) {
  const std::unique_ptr<ChannelBufferAllocator> allocator = CreatePooledBufferAllocator(4 * KiB);
  Buffer filling = allocator->Allocate(4 * KiB, false);
  ChannelBuffer* const block = filling.get();
  filling.reset();
  // The 3 KiB request takes the free 4 KiB block whole. The pool's total therefore stays at its 4
  // KiB limit, and the 1 KiB request below has to wait although only 3 KiB were asked for.
  filling = allocator->Allocate(3 * KiB, false);
  EXPECT_EQ(filling.get(), block);
  NetworkTesting::BackgroundCall<Buffer> waiting([&] { return allocator->Allocate(KiB, false); },
                                                 [&] { allocator->Interrupt(); });
  // The pause gives the thread time to reach its wait. Should it be slower, the result is the
  // same, as the pool remembers the interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(waiting.StillRunning());
  allocator->Interrupt();
  // Expects a finished call that returned a null buffer, which differs from an empty optional.
  EXPECT_EQ(waiting.Finish(), std::optional<Buffer>(nullptr));
}

// A size that the block's header, or the pool's rounding, would carry past
// the largest size_t must not wrap into a small block.
TEST(ChannelBufferAllocators, SizesBeyondAnyBlockThrow) {
  struct Case {
    std::string name;
    std::unique_ptr<ChannelBufferAllocator> (*create)();
    uint64_t dataSize;
  };
  const auto pooled = [] { return CreatePooledBufferAllocator(4 * KiB); };
  // With a 64-bit size_t, adding the header to MaxSize - sizeof(ChannelBuffer) + 1 gives exactly
  // 0, and so does adding the 1023 used for rounding up to MaxSize - 1022.
  const Case cases[] = {
      {"default, largest", &CreateDefaultBufferAllocator, MaxSize},
      {"default, header wraps", &CreateDefaultBufferAllocator, MaxSize - sizeof(ChannelBuffer) + 1},
      {"pooled, largest", pooled, MaxSize},
      {"pooled, header wraps", pooled, MaxSize - sizeof(ChannelBuffer) + 1},
      {"pooled, rounding wraps", pooled, MaxSize - 1022},
  };
  for (const auto& c : cases) {
    const std::unique_ptr<ChannelBufferAllocator> allocator = c.create();
    const int64_t blocks = LiveBufferBlocks();
    EXPECT_THROW(allocator->Allocate(c.dataSize, true), std::bad_alloc) << c.name;
    EXPECT_EQ(LiveBufferBlocks(), blocks) << c.name;
  }
}

TEST(DefaultBufferAllocator, RunningOutOfMemoryThrowsAndLeaksNothing) {
  const std::unique_ptr<ChannelBufferAllocator> allocator = CreateDefaultBufferAllocator();
  // A Block failure strikes before anything is owned; a SharedState failure strikes when the block
  // already exists and must be freed by the deleter.
  for (BufferAllocation failing : {BufferAllocation::Block, BufferAllocation::SharedState}) {
    const int64_t blocks = LiveBufferBlocks();
    Network::Testing::FailNextBufferAllocation(failing);
    EXPECT_THROW(allocator->Allocate(KiB, false), std::bad_alloc) << static_cast<int>(failing);
    // Clears a failure that was not used up, so that it cannot hit the allocation below.
    Network::Testing::StopFailingBufferAllocations();
    EXPECT_EQ(LiveBufferBlocks(), blocks) << static_cast<int>(failing);
    EXPECT_TRUE(allocator->Allocate(KiB, false)) << static_cast<int>(failing);
  }
}

}  // namespace
