/*
 * Checks that a thread id is nonzero, stays the same on repeated calls, and differs between the
 * caller and a second live thread.
 */
#include "common/thread_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace {

TEST(GetCurrentThreadId, IsNonZeroStablePerThreadAndDistinctBetweenLiveThreads) {
  const uint64_t own = Common::GetCurrentThreadId();
  EXPECT_NE(own, 0u);
  EXPECT_EQ(Common::GetCurrentThreadId(), own);
  uint64_t other = 0;
  std::thread thread([&] { other = Common::GetCurrentThreadId(); });
  thread.join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, own);
}

}  // namespace
