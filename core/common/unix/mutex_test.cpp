/*
 * Checks that the mutex counts nested locks, refuses an unlock from a thread that does not own it,
 * and keeps a shared counter exact under contention. Ownership is probed from a second thread,
 * since the owner's own TryLock succeeds on a recursive mutex.
 */
#include "common/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/assertion_log.h"
#include "testing/lock_test_support.h"

namespace {

using namespace std::chrono_literals;
using LockTesting::BoundedThread;
using Testing::AssertionLog;

bool OtherThreadCanTake(Common::Mutex& mutex) {
  bool taken = false;
  // The unnamed BoundedThread is destroyed at the end of this statement; reading taken afterwards
  // relies on its thread having finished by then.
  BoundedThread([&] {
    taken = mutex.TryLock();
    if (taken) {
      mutex.Unlock();
    }
  });
  return taken;
}

TEST(Mutex, IsRecursiveAndFreeAfterTheLastUnlock) {
  Common::Mutex mutex;
  mutex.Lock();
  EXPECT_TRUE(mutex.TryLock());
  mutex.Unlock();
  // Two locks less one unlock leave one held.
  EXPECT_FALSE(OtherThreadCanTake(mutex));
  mutex.Unlock();
  EXPECT_TRUE(OtherThreadCanTake(mutex));
}

TEST(Mutex, UnlockByAThreadThatDoesNotOwnItAssertsAndKeepsTheOwnersLock) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer stops at the deliberate misuse itself";
#endif
  Common::Mutex mutex;
  mutex.Lock();
  {
    AssertionLog assertions;
    BoundedThread([&] { mutex.Unlock(); });
    // This is the asserted expression's text, so rewording the assertion in Mutex::Unlock breaks
    // the test.
    EXPECT_EQ(assertions.Take(),
              std::vector<std::string>{"ret == 0 && \"Probably unlock from non-owner thread!\""});
  }
  EXPECT_FALSE(OtherThreadCanTake(mutex));
  mutex.Unlock();
  EXPECT_TRUE(OtherThreadCanTake(mutex));
}

TEST(Mutex, StressWithStandardLockHolders) {
  constexpr int Threads = 6;
  constexpr int Iterations = 5000;
  Common::Mutex mutex;
  int64_t counter = 0;  // guarded by mutex
  {
    std::vector<std::unique_ptr<BoundedThread>> workers;
    for (int t = 0; t < Threads; ++t) {
      workers.push_back(std::make_unique<BoundedThread>([&] {
        for (int i = 0; i < Iterations; ++i) {
          std::lock_guard<Common::Mutex> outer(mutex);
          // A non-recursive mutex would deadlock here.
          std::unique_lock<Common::Mutex> inner(mutex);
          ++counter;
        }
      }));
    }
  }
  std::lock_guard<Common::Mutex> guard(mutex);
  // 6 threads times 5000 rounds make 30000; a lost update would leave less.
  EXPECT_EQ(counter, int64_t{Threads} * Iterations);
}

}  // namespace
