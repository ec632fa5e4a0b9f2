#include "common/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "testing/assertion_log.h"
#include "testing/lock_test_support.h"
#include "testing/thread_test_support.h"

namespace {

using namespace std::chrono_literals;
using LockTesting::BoundedThread;
using Testing::AssertionLog;

// Time after which a thread that was started is taken to be blocked. A slow
// start makes a "blocks" check pass without proving much, never fail.
constexpr auto SettleTime = 50ms;
constexpr auto Bound = 5s;

enum class Kind { Read, Write };

void Take(Common::RWMutex& lock, Kind kind) {
  kind == Kind::Read ? lock.LockRead() : lock.LockWrite();
}
void Release(Common::RWMutex& lock, Kind kind) {
  kind == Kind::Read ? lock.UnlockRead() : lock.UnlockWrite();
}

// Whether another thread gets the lock of the given kind while the caller
// holds what it holds. The other thread's request stays pending when it is
// refused; release is called then, and the request must be granted within
// the bound afterwards.
bool OtherThreadGets(Common::RWMutex& lock, Kind kind, const std::function<void()>& release) {
  BoundedThread other([&] {
    Take(lock, kind);
    Release(lock, kind);
  });
  const bool granted = other.FinishesWithin(SettleTime);
  release();
  EXPECT_TRUE(other.FinishesWithin(Bound)) << "pending request not granted after the release";
  return granted;
}

TEST(RWMutex, ReadersShareAndWritersExclude) {
  struct Case {
    Kind held;
    Kind asked;
    bool granted;
  };
  const Case cases[] = {
      {Kind::Read, Kind::Read, true},
      {Kind::Read, Kind::Write, false},
      {Kind::Write, Kind::Read, false},
      {Kind::Write, Kind::Write, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << (c.held == Kind::Read ? "read" : "write")
                                    << ", asked " << (c.asked == Kind::Read ? "read" : "write"));
    Common::RWMutex lock;
    Take(lock, c.held);
    EXPECT_EQ(OtherThreadGets(lock, c.asked, [&] { Release(lock, c.held); }), c.granted);
  }
}

TEST(RWMutex, WriterReentersAndFreesAtTheLastRelease) {
  Common::RWMutex lock;
  lock.LockWrite();
  lock.LockWrite();
  lock.LockWrite();
  lock.UnlockWrite();
  lock.UnlockWrite();
  EXPECT_FALSE(OtherThreadGets(lock, Kind::Read, [&] { lock.UnlockWrite(); }));
}

TEST(RWMutex, ReadLockAloneUpgradesAndReleasesInEitherOrder) {
  for (bool writeFirst : {true, false}) {
    SCOPED_TRACE(writeFirst ? "write released first" : "read released first");
    Common::RWMutex lock;
    lock.LockRead();
    lock.LockWrite();
    // While upgraded, nobody else may read.
    EXPECT_FALSE(OtherThreadGets(lock, Kind::Read, [&] {
      if (writeFirst) {
        lock.UnlockWrite();
        lock.UnlockRead();
      } else {
        lock.UnlockRead();
        lock.UnlockWrite();
      }
    }));
    // Entirely free afterwards.
    EXPECT_TRUE(OtherThreadGets(lock, Kind::Write, [] {}));
  }
}

TEST(RWMutex, UpgradeWaitsForTheOtherReaders) {
  Common::RWMutex lock;
  lock.LockRead();
  std::atomic<bool> otherReads{false};
  std::atomic<bool> upgraded{false};
  BoundedThread upgrader([&] {
    lock.LockRead();
    otherReads = true;
    lock.LockWrite();
    upgraded = true;
    lock.UnlockWrite();
    lock.UnlockRead();
  });
  std::this_thread::sleep_for(SettleTime);
  EXPECT_TRUE(otherReads);
  EXPECT_FALSE(upgraded) << "write granted while another thread reads";
  lock.UnlockRead();
  EXPECT_TRUE(upgrader.FinishesWithin(Bound));
  EXPECT_TRUE(upgraded);
}

TEST(RWMutex, WriterMayTakeReadLocks) {
  Common::RWMutex lock;
  lock.LockWrite();
  lock.LockRead();
  lock.LockRead();
  lock.UnlockRead();
  lock.UnlockRead();
  lock.UnlockWrite();
  EXPECT_TRUE(OtherThreadGets(lock, Kind::Write, [] {}));
}

TEST(RWMutex, WriterThatDropsWriteFirstStillHoldsItsReadLock) {
  Common::RWMutex lock;
  lock.LockWrite();
  lock.LockRead();
  lock.UnlockWrite();
  EXPECT_TRUE(OtherThreadGets(lock, Kind::Read, [] {}));
  EXPECT_FALSE(OtherThreadGets(lock, Kind::Write, [&] { lock.UnlockRead(); }));
}

// A release by a thread that holds nothing must assert and leave the real
// holder's lock in place.
TEST(RWMutex, ReleaseByAThreadThatHoldsNothingAssertsAndChangesNothing) {
  struct Case {
    const char* name;
    Kind held;      // by this thread
    Kind released;  // by another thread
    const char* expression;
  };
  const Case cases[] = {
      {"write released by another thread", Kind::Write, Kind::Write,
       "WrOwnerId == 0 || WrOwnerId == Common::GetCurrentThreadId()"},
      {"read released while another thread writes", Kind::Write, Kind::Read,
       "WrOwnerId == 0 || WrOwnerId == id"},
      {"read released by a thread without one", Kind::Read, Kind::Read,
       "!\"UnlockRead() by a thread that holds no read lock\""},
      {"write released while only another thread reads", Kind::Read, Kind::Write,
       "WrOwnerId != 0 || !\"UnlockWrite() without a write lock\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Common::RWMutex lock;
    Take(lock, c.held);
    {
      AssertionLog assertions;
      BoundedThread([&] { Release(lock, c.released); });
      EXPECT_EQ(assertions.Take(), std::vector<std::string>{c.expression});
    }
    // The holder's lock is still in place: a writer is kept out.
    EXPECT_FALSE(OtherThreadGets(lock, Kind::Write, [&] { Release(lock, c.held); }));
  }
}

TEST(RWMutex, ReleasingAFreeWriteLockLeavesTheLockSound) {
  AssertionLog assertions;
  {
    Common::RWMutex lock;
    lock.UnlockWrite();
    EXPECT_EQ(assertions.Take(), std::vector<std::string>{
                                     "WrOwnerId != 0 || !\"UnlockWrite() without a write lock\""});
    lock.LockWrite();
    EXPECT_FALSE(OtherThreadGets(lock, Kind::Read, [&] { lock.UnlockWrite(); }));
  }
  EXPECT_TRUE(assertions.Take().empty()) << "destroyed with a sound depth";
}

TEST(RWMutex, DestroyingAWriteLockedMutexAsserts) {
  AssertionLog assertions;
  {
    Common::RWMutex lock;
    lock.LockWrite();
  }
  EXPECT_EQ(assertions.Take(),
            std::vector<std::string>{"WrOwnerId == 0 && RecursionCount == 0 && WaitCount == 0"});
}

// A waiter that Terminate stops takes its wait back: destroying the lock while
// it is only read (no misuse) must not take it for one still awaited.
TEST(RWMutex, AWaiterStoppedByTerminateLeavesNoWaitBehind) {
  AssertionLog assertions;
  {
    struct Context {
      Common::RWMutex Lock;
      ThreadTesting::Gate Started;
    } context;
    context.Lock.LockRead();
    Common::Thread writer(
        [](void* argument) -> uint32_t {
          auto& c = *static_cast<Context*>(argument);
          c.Started.Open();
          c.Lock.LockWrite();  // waits in its first cancellation point
          c.Lock.UnlockWrite();
          return 0;
        },
        &context);
    ASSERT_TRUE(context.Started.WaitOpen());
    std::this_thread::sleep_for(SettleTime);
    writer.Terminate();
    EXPECT_EQ(writer.GetExitCode(), Common::ThreadStillRunning) << "the wait was not stopped";
  }
  EXPECT_TRUE(assertions.Take().empty());
}

TEST(RWMutex, WorksWithStandardLockHolders) {
  Common::RWMutex lock;
  {
    std::shared_lock<Common::RWMutex> reading(lock);
    EXPECT_TRUE(OtherThreadGets(lock, Kind::Read, [] {}));
  }
  { std::lock_guard<Common::RWMutex> writing(lock); }
  EXPECT_TRUE(OtherThreadGets(lock, Kind::Write, [] {}));
}

// Readers check that no writer is inside; writers, that they are alone and
// that a plain counter only they change stays consistent. Run under the
// thread sanitizer this also shows that the lock orders the plain data.
TEST(RWMutex, StressReadersAndWriters) {
  constexpr int Threads = 6;
  constexpr int Iterations = 2000;
  Common::RWMutex lock;
  std::atomic<int> writersInside{0};
  std::atomic<int> readersInside{0};
  std::atomic<int> violations{0};
  int64_t counter = 0;  // guarded by lock
  {
    std::vector<std::unique_ptr<BoundedThread>> workers;
    for (int t = 0; t < Threads; ++t) {
      workers.push_back(std::make_unique<BoundedThread>([&, t] {
        for (int i = 0; i < Iterations; ++i) {
          if ((i + t) % 4 == 0) {
            lock.LockWrite();
            if (writersInside.fetch_add(1) != 0 || readersInside != 0) {
              ++violations;
            }
            if (i % 8 == 0) {
              lock.LockRead();  // the writer may read too
              lock.UnlockRead();
            }
            ++counter;
            writersInside.fetch_sub(1);
            lock.UnlockWrite();
          } else {
            lock.LockRead();
            readersInside.fetch_add(1);
            if (writersInside != 0) {
              ++violations;
            }
            volatile int64_t seen = counter;
            (void)seen;
            readersInside.fetch_sub(1);
            lock.UnlockRead();
          }
        }
      }));
    }
  }
  EXPECT_EQ(violations, 0);
  lock.LockRead();
  EXPECT_EQ(counter, Threads * Iterations / 4);
  lock.UnlockRead();
}

}  // namespace
