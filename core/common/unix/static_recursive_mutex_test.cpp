#include "common/static_recursive_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/alloc_failure_testing.h"
#include "common/thread.h"
#include "testing/assertion_log.h"
#include "testing/gate.h"
#include "testing/lock_test_support.h"
#include "testing/thread_test_support.h"

namespace StaticLockUse {

// A static object whose constructor locks a lock defined further down, that
// is before the lock's own initialisation would run if it had one.
extern Common::StaticRecursiveMutex LateLock;

struct EarlyUser {
  EarlyUser() noexcept {
    LateLock.Lock();
    LateLock.Lock();
    LateLock.Unlock();
    LateLock.Unlock();
    Worked = true;
  }
  bool Worked = false;
};

EarlyUser Early;
constinit Common::StaticRecursiveMutex LateLock;

}  // namespace StaticLockUse

namespace {

using namespace std::chrono_literals;
using LockTesting::BoundedThread;
using Testing::AssertionLog;

constexpr auto SettleTime = 50ms;
constexpr auto Bound = 5s;

// The lock as it exists before any constructor: zero storage, nothing else.
class ZeroStorage {
 public:
  ZeroStorage() { std::memset(Bytes, 0, sizeof Bytes); }
  Common::StaticRecursiveMutex& Lock() {
    return *std::launder(reinterpret_cast<Common::StaticRecursiveMutex*>(Bytes));
  }

 private:
  alignas(Common::StaticRecursiveMutex) unsigned char Bytes[sizeof(Common::StaticRecursiveMutex)];
};

// Takes the lock twice, checks that another thread waits until the last
// Unlock, and that the waiter then gets it.
void ExpectRecursiveAndExclusive(Common::StaticRecursiveMutex& lock) {
  lock.Lock();
  lock.Lock();
  std::atomic<bool> entered{false};
  BoundedThread other([&] {
    lock.Lock();
    entered = true;
    lock.Unlock();
  });
  std::this_thread::sleep_for(SettleTime);
  lock.Unlock();
  std::this_thread::sleep_for(SettleTime);
  EXPECT_FALSE(entered) << "entered while the owner still held one level";
  lock.Unlock();
  EXPECT_TRUE(other.FinishesWithin(Bound));
  EXPECT_TRUE(entered);
}

// Threads that each lock twice and change a plain counter.
void ExpectMutualExclusion(Common::StaticRecursiveMutex& lock, int threads, int iterations) {
  int64_t counter = 0;  // guarded by lock
  {
    std::vector<std::unique_ptr<BoundedThread>> workers;
    for (int t = 0; t < threads; ++t) {
      workers.push_back(std::make_unique<BoundedThread>([&] {
        for (int i = 0; i < iterations; ++i) {
          std::lock_guard<Common::StaticRecursiveMutex> outer(lock);
          std::lock_guard<Common::StaticRecursiveMutex> inner(lock);
          ++counter;
        }
      }));
    }
  }
  std::lock_guard<Common::StaticRecursiveMutex> guard(lock);
  EXPECT_EQ(counter, int64_t{threads} * iterations);
}

TEST(StaticRecursiveMutex, WorksForStaticObjectsConstructedBeforeIt) {
  EXPECT_TRUE(StaticLockUse::Early.Worked);
  ExpectRecursiveAndExclusive(StaticLockUse::LateLock);
}

TEST(StaticRecursiveMutex, ZeroStorageWorksBeforeConstructionAndAfterDestruction) {
  ZeroStorage storage;
  Common::StaticRecursiveMutex& lock = storage.Lock();
  ExpectRecursiveAndExclusive(lock);
  ExpectMutualExclusion(lock, 4, 500);

  lock.~StaticRecursiveMutex();
  ExpectRecursiveAndExclusive(lock);
  ExpectMutualExclusion(lock, 4, 500);
  // Every semaphore that contention after destruction created has been
  // freed again (the leak checker sees any that was not).
  lock.~StaticRecursiveMutex();
}

TEST(StaticRecursiveMutex, UnlockByAThreadThatDoesNotHoldItAssertsAndChangesNothing) {
  ZeroStorage storage;
  Common::StaticRecursiveMutex& lock = storage.Lock();
  lock.Lock();
  {
    AssertionLog assertions;
    BoundedThread([&] { lock.Unlock(); });
    EXPECT_EQ(assertions.Take(),
              std::vector<std::string>{
                  "!\"StaticRecursiveMutex unlocked by a thread that does not hold it\""});
  }
  std::atomic<bool> entered{false};
  {
    BoundedThread other([&] {
      lock.Lock();
      entered = true;
      lock.Unlock();
    });
    std::this_thread::sleep_for(SettleTime);
    EXPECT_FALSE(entered) << "the owner's lock was released by another thread";
    lock.Unlock();
    EXPECT_TRUE(other.FinishesWithin(Bound));
  }
  EXPECT_TRUE(entered);
  lock.~StaticRecursiveMutex();
}

class StaticRecursiveMutexWithFailingAllocations : public ::testing::Test {
 protected:
  void TearDown() override { Common::Testing::StopFailingAllocations(); }
};

// Memory runs out at the first contention: the Lock that cannot create the
// semaphore throws std::bad_alloc and leaves nothing counted, and the owner's
// Unlock allocates nothing, so the lock stays sound once memory is back.
TEST_F(StaticRecursiveMutexWithFailingAllocations, AFailedContentionLeavesTheLockSound) {
  ZeroStorage storage;
  Common::StaticRecursiveMutex& lock = storage.Lock();
  lock.Lock();
  Common::Testing::FailAllocations(0, 1000);
  BoundedThread([&] { EXPECT_THROW(lock.Lock(), std::bad_alloc); });
  EXPECT_NO_THROW(lock.Unlock());
  Common::Testing::StopFailingAllocations();
  // Free and uncontended: with a Lock counted in for good, this one would
  // wait for a release that never comes (and the thread's bound end the test).
  {
    BoundedThread other([&] {
      lock.Lock();
      lock.Unlock();
    });
    EXPECT_TRUE(other.FinishesWithin(Bound)) << "the lock is held by nobody, but not free";
  }
  ExpectRecursiveAndExclusive(lock);
  lock.~StaticRecursiveMutex();
}

// A lock wait is no cancellation point, as a mutex's is not: a Terminate that
// comes while a thread waits stops it once it has taken the lock and let it
// go. Stopped inside the wait, it would stay counted in for good, and the
// destructor could never free the semaphore (the leak checker sees it).
TEST(StaticRecursiveMutex, ATerminateDuringTheWaitTakesEffectAfterTheLock) {
  struct Context {
    ZeroStorage Storage;
    Testing::Gate Started;
    std::atomic<bool> Entered{false};
    std::atomic<bool> Left{false};
  } context;
  Common::StaticRecursiveMutex& lock = context.Storage.Lock();
  lock.Lock();
  Common::Thread waiter(
      [](void* argument) -> uint32_t {
        auto& c = *static_cast<Context*>(argument);
        const ThreadTesting::LeavingMark leaving{c.Left};
        c.Started.Open();
        c.Storage.Lock().Lock();
        c.Entered = true;
        c.Storage.Lock().Unlock();
        // Cancellation points until the stop comes; bounded, so that a stop
        // that never comes fails the test instead of hanging it.
        const auto giveUp = std::chrono::steady_clock::now() + Bound;
        while (std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
      },
      &context);
  ASSERT_TRUE(context.Started.WaitOpen());
  std::this_thread::sleep_for(SettleTime);  // now in the wait
  // Terminate returns once the thread has stopped, so it comes from a thread
  // of its own while this one still holds the lock.
  std::thread stopper([&] { waiter.Terminate(); });
  std::this_thread::sleep_for(SettleTime);
  lock.Unlock();
  stopper.join();
  EXPECT_TRUE(context.Entered) << "stopped inside the lock wait";
  EXPECT_TRUE(context.Left);
  EXPECT_EQ(waiter.GetExitCode(), Common::ThreadStillRunning) << "the thread was not stopped";
  waiter.Wait();
  ExpectRecursiveAndExclusive(lock);
  lock.~StaticRecursiveMutex();
}

TEST(StaticRecursiveMutex, StressBeforeAndAfterDestruction) {
  ZeroStorage storage;
  Common::StaticRecursiveMutex& lock = storage.Lock();
  ExpectMutualExclusion(lock, 8, 2000);
  lock.~StaticRecursiveMutex();
  // After destruction every contended Lock may free and recreate the
  // semaphore while others are about to wait on it.
  ExpectMutualExclusion(lock, 8, 2000);
  lock.~StaticRecursiveMutex();
}

}  // namespace
