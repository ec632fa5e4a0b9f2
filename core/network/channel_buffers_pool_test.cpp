#include "channel_buffers_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "network/channel_buffer_testing.h"
#include "testing/assertion_log.h"
#include "testing/socket_test_support.h"

namespace {

using Network::ChannelBuffer;
using Network::ChannelBuffersPool;
using Network::Testing::BufferAllocation;
using Network::Testing::LiveBufferBlocks;
using Buffer = std::shared_ptr<ChannelBuffer>;
using NetworkTesting::BackgroundCall;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// True when condition holds within the bound.
template <typename Condition>
bool BecomesTrue(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + NetworkTesting::Bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An Allocate on a thread of its own that the pool's Interrupt ends when it
// waits for longer than the bound.
class BackgroundAllocate {
 public:
  BackgroundAllocate(ChannelBuffersPool& pool, uint64_t dataSize)
      : Call([&pool, dataSize] { return pool.Allocate(dataSize, false); },
             [&pool] { pool.Interrupt(); }) {}
  // The buffer, null when the call had to be interrupted (or was).
  Buffer Finish() { return Call.Finish().value_or(nullptr); }
  bool StillRunning() { return Call.StillRunning(); }

 private:
  BackgroundCall<Buffer> Call;
};

// Buffers of the given sizes, in use.
std::vector<Buffer> AllocateAll(ChannelBuffersPool& pool, const std::vector<uint64_t>& sizes) {
  std::vector<Buffer> buffers;
  for (uint64_t size : sizes) {
    buffers.push_back(pool.Allocate(size, false));
  }
  return buffers;
}

TEST(ChannelBuffersPool, RoundsRequestsUpToWholeKibibytes) {
  struct Case {
    uint64_t request;
    uint64_t capacity;
  };
  const Case cases[] = {{1, 1024}, {1024, 1024}, {1025, 2048}, {5000, 5120}};
  for (const auto& c : cases) {
    ChannelBuffersPool pool(MiB);
    const Buffer buffer = pool.Allocate(c.request, false);
    ASSERT_TRUE(buffer) << c.request;
    EXPECT_EQ(buffer->Capacity, c.capacity) << c.request;
    EXPECT_EQ(buffer->DataSize, c.request) << c.request;
    EXPECT_EQ(buffer->ReadOffset, 0u) << c.request;
    EXPECT_EQ(buffer->WriteOffset, 0u) << c.request;
    EXPECT_EQ(buffer->Next, nullptr) << c.request;
    EXPECT_EQ(buffer->Prev, nullptr) << c.request;
  }
}

TEST(ChannelBuffersPool, TakesTheSmallestFreeBufferThatFitsOrANewBlock) {
  ChannelBuffersPool pool(MiB);
  std::vector<Buffer> held = AllocateAll(pool, {2048, 4096});
  ChannelBuffer* const small = held[0].get();
  ChannelBuffer* const large = held[1].get();
  // Returned largest first: the free list orders them all the same.
  held[1]->WriteOffset = held[1]->ReadOffset = 100;
  held.pop_back();
  held.clear();
  const int64_t blocks = LiveBufferBlocks();

  struct Case {
    uint64_t request;
    ChannelBuffer* expected;  // null: a new block
    uint64_t capacity;
  };
  const Case cases[] = {{1500, small, 2048}, {3000, large, 4096}, {5000, nullptr, 5120}};
  for (const auto& c : cases) {
    const Buffer buffer = pool.Allocate(c.request, false);
    ASSERT_TRUE(buffer) << c.request;
    if (c.expected != nullptr) {
      EXPECT_EQ(buffer.get(), c.expected) << c.request;
      EXPECT_EQ(LiveBufferBlocks(), blocks) << c.request;
    } else {
      EXPECT_NE(buffer.get(), small) << c.request;
      EXPECT_NE(buffer.get(), large) << c.request;
      EXPECT_EQ(LiveBufferBlocks(), blocks + 1) << c.request;
    }
    EXPECT_EQ(buffer->Capacity, c.capacity) << c.request;
    EXPECT_EQ(buffer->DataSize, c.request) << c.request;
    EXPECT_EQ(buffer->ReadOffset, 0u) << c.request;
    EXPECT_EQ(buffer->WriteOffset, 0u) << c.request;
  }
}

TEST(ChannelBuffersPool, OfEqualFreeBuffersTheLastReturnedIsHandedOutFirst) {
  ChannelBuffersPool pool(MiB);
  std::vector<Buffer> held = AllocateAll(pool, {1024, 1024});
  ChannelBuffer* const first = held[0].get();
  ChannelBuffer* const second = held[1].get();
  held.clear();  // first, then second
  const Buffer again = pool.Allocate(1000, false);
  const Buffer then = pool.Allocate(1000, false);
  EXPECT_EQ(again.get(), second);
  EXPECT_EQ(then.get(), first);
}

TEST(ChannelBuffersPool, ReleaseAboveTheLimitFreesTheBlockAndBelowKeepsIt) {
  ChannelBuffersPool pool(4 * KiB);
  Buffer filling = pool.Allocate(4 * KiB, false);
  Buffer beyond = pool.Allocate(KiB, true);
  ChannelBuffer* const kept = beyond.get();
  const int64_t blocks = LiveBufferBlocks();
  filling.reset();
  EXPECT_EQ(LiveBufferBlocks(), blocks - 1) << "released above the limit";
  beyond.reset();
  EXPECT_EQ(LiveBufferBlocks(), blocks - 1) << "released below the limit";
  const Buffer found = pool.Allocate(100, false);
  EXPECT_EQ(found.get(), kept);
  EXPECT_EQ(LiveBufferBlocks(), blocks - 1);
}

TEST(ChannelBuffersPool, MakesRoomByFreeingTheLargestFreeBlocksFirst) {
  ChannelBuffersPool pool(8 * KiB);
  std::vector<Buffer> held = AllocateAll(pool, {1024, 2048, 4096});
  ChannelBuffer* const small = held[0].get();
  ChannelBuffer* const middle = held[1].get();
  held.clear();
  const int64_t blocks = LiveBufferBlocks();
  // 7 KiB free; 5 KiB more fit once the 4 KiB block is gone.
  const Buffer fresh = pool.Allocate(5000, false);
  EXPECT_EQ(fresh->Capacity, 5120u);
  EXPECT_EQ(LiveBufferBlocks(), blocks);
  const Buffer second = pool.Allocate(2000, false);
  const Buffer first = pool.Allocate(1000, false);
  EXPECT_EQ(second.get(), middle);
  EXPECT_EQ(first.get(), small);
}

TEST(ChannelBuffersPool, AFullPoolWaitsForAReleaseUnlessTheCallerMayNotWait) {
  ChannelBuffersPool pool(0xA00000);
  std::vector<Buffer> held = AllocateAll(pool, std::vector<uint64_t>(10, MiB));
  const int64_t blocks = LiveBufferBlocks();

  Buffer beyond = pool.Allocate(MiB, true);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(LiveBufferBlocks(), blocks + 1);
  beyond.reset();
  EXPECT_EQ(LiveBufferBlocks(), blocks);

  BackgroundAllocate waiting(pool, MiB);
  ASSERT_TRUE(BecomesTrue([&] { return pool.WaitingThreads() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(waiting.StillRunning());
  ChannelBuffer* const released = held.back().get();
  held.pop_back();
  const Buffer buffer = waiting.Finish();
  EXPECT_EQ(buffer.get(), released);
  EXPECT_EQ(pool.WaitingThreads(), 0u);
}

// Whatever the limit, a request succeeds when the pool owns no block in use;
// while blocks are in use, one that alone exceeds the limit could only wait
// until all of them came back, so it fails at once instead.
TEST(ChannelBuffersPool, ARequestAboveTheLimitWaitsForNothing) {
  struct Case {
    std::string name;
    std::vector<uint64_t> inUse;
    std::vector<uint64_t> free;
    bool noWait;
    bool succeeds;
    int64_t newBlocks;
  };
  const Case cases[] = {
      {"pool owns no block", {}, {}, false, true, 1},
      {"pool owns only free blocks", {}, {1024, 2048}, false, true, 1 - 2},
      {"a block is in use", {1024}, {}, false, false, 0},
      {"a block is in use and a free one", {1024}, {2048}, false, false, -1},
      {"a block is in use, without waiting", {1024}, {}, true, true, 1},
  };
  for (const auto& c : cases) {
    ChannelBuffersPool pool(4 * KiB);
    const std::vector<Buffer> inUse = AllocateAll(pool, c.inUse);
    AllocateAll(pool, c.free);
    const int64_t blocks = LiveBufferBlocks();
    Buffer buffer;
    BackgroundCall<bool> call(
        [&] {
          try {
            buffer = pool.Allocate(10000, c.noWait);
            return buffer != nullptr;
          } catch (const std::bad_alloc&) {
            return false;
          }
        },
        [&] { pool.Interrupt(); });
    // An interrupted wait would have returned null: not a result at all.
    EXPECT_EQ(call.Finish(), std::optional<bool>(c.succeeds)) << c.name;
    EXPECT_EQ(LiveBufferBlocks(), blocks + c.newBlocks) << c.name;
  }
}

TEST(ChannelBuffersPool, AnInterruptEndsEveryWaitAndEachLaterOneAtOnce) {
  ChannelBuffersPool pool(4 * KiB);
  std::vector<Buffer> held = AllocateAll(pool, {1024, 1024, 1024, 1024});
  std::vector<std::unique_ptr<BackgroundAllocate>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<BackgroundAllocate>(pool, 1000));
  }
  ASSERT_TRUE(BecomesTrue([&] { return pool.WaitingThreads() == 3; }));
  pool.Interrupt();
  // Before any Finish, whose way out of a hanging call is another Interrupt.
  EXPECT_TRUE(BecomesTrue([&] { return pool.WaitingThreads() == 0; }));
  for (auto& call : waiting) {
    EXPECT_EQ(call->Finish(), nullptr);
  }

  BackgroundAllocate later(pool, 1000);
  EXPECT_EQ(later.Finish(), nullptr);
  EXPECT_TRUE(pool.Allocate(1000, true)) << "without waiting";
  held.pop_back();
  EXPECT_TRUE(pool.Allocate(1000, false)) << "a request that fits";
}

TEST(ChannelBuffersPool, OneReleaseLetsWaitersLeaveOneAfterAnotherWhileRoomLasts) {
  ChannelBuffersPool pool(8 * KiB);
  Buffer filling = pool.Allocate(8 * KiB, false);
  const Buffer beyond = pool.Allocate(KiB, true);
  std::vector<std::unique_ptr<BackgroundAllocate>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<BackgroundAllocate>(pool, 1000));
  }
  ASSERT_TRUE(BecomesTrue([&] { return pool.WaitingThreads() == 3; }));
  // Above the limit, so the block is freed and one signal leaves room for all.
  filling.reset();
  // Held, so that no release of theirs wakes the others.
  std::vector<Buffer> received;
  for (auto& call : waiting) {
    received.push_back(call->Finish());
    EXPECT_TRUE(received.back());
  }
  EXPECT_EQ(pool.WaitingThreads(), 0u);
}

struct StoppedWaiter {
  ChannelBuffersPool* Pool;
  std::atomic<bool> Left{false};
  std::atomic<bool> Returned{false};
};

TEST(ChannelBuffersPool, AThreadStoppedWhileWaitingLeavesThePoolSound) {
  ChannelBuffersPool pool(KiB);
  Buffer filling = pool.Allocate(KiB, false);
  ChannelBuffer* const released = filling.get();
  StoppedWaiter stopped{&pool};
  Common::Thread thread(
      [](void* argument) -> uint32_t {
        auto& self = *static_cast<StoppedWaiter*>(argument);
        // Gives the unwinding a frame to stop in on its way out.
        struct Leaving {
          std::atomic<bool>& Left;
          ~Leaving() { Left.store(true); }
        } leaving{self.Left};
        self.Pool->Allocate(KiB, false);
        self.Returned.store(true);
        return 0;
      },
      &stopped);
  ASSERT_TRUE(BecomesTrue([&] { return pool.WaitingThreads() == 1; }));
  BackgroundAllocate other(pool, KiB);
  ASSERT_TRUE(BecomesTrue([&] { return pool.WaitingThreads() == 2; }));
  thread.Terminate();
  thread.Wait();
  EXPECT_TRUE(stopped.Left.load());
  EXPECT_FALSE(stopped.Returned.load());
  EXPECT_EQ(pool.WaitingThreads(), 1u);
  filling.reset();
  EXPECT_EQ(other.Finish().get(), released);
  EXPECT_EQ(pool.WaitingThreads(), 0u);
}

// A failed allocation changes nothing but what it must: a new record that
// could not get its block stays spare, and a buffer whose shared pointer
// could not be made goes back to the free list. The lock is not left held,
// which another thread's allocation shows.
TEST(ChannelBuffersPool, RunningOutOfMemoryLeavesThePoolUsable) {
  struct Case {
    std::string name;
    bool freeBufferOwned;
    BufferAllocation failing;
    int64_t blocksKept;     // by the failed allocation
    int64_t blocksOnRetry;  // after the next one
  };
  const Case cases[] = {
      {"record of a new block", false, BufferAllocation::PoolRecord, 0, 1},
      {"new block", false, BufferAllocation::Block, 0, 1},
      {"pointer to a new block", false, BufferAllocation::SharedState, 1, 1},
      {"pointer to a free buffer", true, BufferAllocation::SharedState, 0, 0},
  };
  for (const auto& c : cases) {
    ChannelBuffersPool pool(MiB);
    if (c.freeBufferOwned) {
      pool.Allocate(1000, false);
    }
    const int64_t blocks = LiveBufferBlocks();
    Network::Testing::FailNextBufferAllocation(c.failing);
    EXPECT_THROW(pool.Allocate(1000, false), std::bad_alloc) << c.name;
    Network::Testing::StopFailingBufferAllocations();
    EXPECT_EQ(LiveBufferBlocks(), blocks + c.blocksKept) << c.name;

    BackgroundAllocate retry(pool, 1000);
    const Buffer buffer = retry.Finish();
    ASSERT_TRUE(buffer) << c.name;
    EXPECT_EQ(buffer->DataSize, 1000u) << c.name;
    EXPECT_EQ(LiveBufferBlocks(), blocks + c.blocksOnRetry) << c.name;
  }
}

// An empty request is a caller's fault: reported, and served by an empty
// block that the pool does not keep.
TEST(ChannelBuffersPool, AnEmptyRequestIsReportedAndItsBlockNotKept) {
  Testing::AssertionLog log;
  ChannelBuffersPool pool(KiB);
  const Buffer filling = pool.Allocate(KiB, false);
  const int64_t blocks = LiveBufferBlocks();
  Buffer empty = pool.Allocate(0, false);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"dataSize"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Capacity, 0u);
  EXPECT_EQ(empty->DataSize, 0u);
  empty.reset();
  EXPECT_EQ(LiveBufferBlocks(), blocks);
  EXPECT_TRUE(pool.Allocate(0, false));
  log.Take();
}

}  // namespace
