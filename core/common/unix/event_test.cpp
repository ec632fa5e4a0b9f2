#include "common/event.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "testing/assertion_log.h"
#include "testing/lock_test_support.h"

namespace {

using namespace std::chrono_literals;
using Common::Event;
using LockTesting::BoundedThread;
using Testing::AssertionLog;
using Clock = std::chrono::steady_clock;

// Time after which a thread that was started is taken to be waiting. The
// tests hold whatever it waits for, so a slower start changes nothing but
// the path taken.
constexpr auto SettleTime = 50ms;
constexpr uint32_t LongWait = 5000;  // a wait that only a fault lets run out

TEST(Event, ConstructionFlagsDecideWhatWaitZeroSees) {
  struct Case {
    bool manualReset;
    bool initiallySignalled;
    bool firstWait;
    bool secondWait;
  };
  const Case cases[] = {
      {false, false, false, false},
      {false, true, true, false},  // auto-reset: consumed by the first wait
      {true, false, false, false},
      {true, true, true, true},  // manual-reset: stays signalled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "manual " << c.manualReset << ", initially " << c.initiallySignalled);
    Event event(c.manualReset, c.initiallySignalled);
    EXPECT_EQ(event.Wait(0), c.firstWait);
    EXPECT_EQ(event.Wait(0), c.secondWait);
  }
}

TEST(Event, AutoResetSetTwiceWithoutWaiterSatisfiesExactlyOneWait) {
  Event event(false, false);
  event.Set();
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(20));
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, ResetClearsEitherKind) {
  for (bool manualReset : {false, true}) {
    Event event(manualReset, true);
    event.Reset();
    EXPECT_FALSE(event.Wait(0)) << "manual " << manualReset;
    event.Set();
    EXPECT_TRUE(event.Wait(0)) << "manual " << manualReset;
  }
}

TEST(Event, WaitZeroOnUnsignalledEventReturnsAtOnceWithoutRegistering) {
  AssertionLog assertions;
  {
    Event event(false, false);
    const auto start = Clock::now();
    EXPECT_FALSE(event.Wait(0));
    EXPECT_LT(Clock::now() - start, 1s);
    // No record of this thread is left behind to take the signal.
    event.Set();
    EXPECT_TRUE(event.Wait(0));
  }
  // Nor to be found by the destructor.
  EXPECT_TRUE(assertions.Take().empty());
}

TEST(Event, TimedWaitRunsOutAfterItsTime) {
  Event event(false, false);
  const auto start = Clock::now();
  EXPECT_FALSE(event.Wait(100));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 3s);
}

TEST(Event, SetWakesAThreadBlockedWithoutLimit) {
  for (bool manualReset : {false, true}) {
    Event event(manualReset, false);
    std::atomic<bool> woken{false};
    BoundedThread waiter([&] { woken = event.Wait(); });
    std::this_thread::sleep_for(SettleTime);
    EXPECT_FALSE(waiter.IsFinished());
    event.Set();
    ASSERT_TRUE(waiter.FinishesWithin(5s));
    EXPECT_TRUE(woken);
    // Only the manual-reset event keeps its signal after waking a waiter.
    EXPECT_EQ(event.Wait(0), manualReset);
  }
}

TEST(Event, ManualResetWakesThreeWaitersAndStillSatisfiesAFourthWait) {
  Event event(true, false);
  std::atomic<int> woken{0};
  std::vector<std::unique_ptr<BoundedThread>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<BoundedThread>([&] {
      if (event.Wait(LongWait)) {
        ++woken;
      }
    }));
  }
  std::this_thread::sleep_for(SettleTime);
  event.Set();
  for (auto& waiter : waiters) {
    EXPECT_TRUE(waiter->FinishesWithin(5s));
  }
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(event.Wait(0));
}

TEST(Event, AutoResetSetWakesOneWaiterPerSet) {
  Event event(false, false);
  Event woke(false, false);
  std::atomic<int> woken{0};
  auto body = [&] {
    if (event.Wait(LongWait)) {
      ++woken;
      woke.Set();
    }
  };
  BoundedThread first(body);
  BoundedThread second(body);
  std::this_thread::sleep_for(SettleTime);
  event.Set();
  ASSERT_TRUE(woke.Wait(LongWait));
  std::this_thread::sleep_for(SettleTime);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(event.Wait(0)) << "the signal went to a waiter, not back to the event";
  event.Set();
  EXPECT_TRUE(first.FinishesWithin(5s));
  EXPECT_TRUE(second.FinishesWithin(5s));
  EXPECT_EQ(woken, 2);
}

TEST(Event, WaiterThatTimedOutIsPassedOverByALaterSet) {
  Event event(false, false);
  std::atomic<bool> earlyResult{true};
  std::atomic<bool> lateResult{false};
  BoundedThread early([&] { earlyResult = event.Wait(30); });
  std::this_thread::sleep_for(10ms);
  BoundedThread late([&] { lateResult = event.Wait(LongWait); });
  ASSERT_TRUE(early.FinishesWithin(5s));
  EXPECT_FALSE(earlyResult);
  std::this_thread::sleep_for(SettleTime);
  event.Set();
  ASSERT_TRUE(late.FinishesWithin(5s));
  EXPECT_TRUE(lateResult);
  EXPECT_FALSE(event.Wait(0));
}

// Waiters that keep timing out race every Set. A Set that hands its signal to
// a waiter that has just timed out loses it, and the acknowledgement for it
// never comes.
TEST(Event, NoSignalIsLostToWaitersThatTimeOut) {
  constexpr int Rounds = 300;
  Event event(false, false);
  Event taken(false, false);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<BoundedThread>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<BoundedThread>([&] {
      while (!stop) {
        if (event.Wait(1)) {
          taken.Set();
        }
      }
    }));
  }
  int acknowledged = 0;
  for (int round = 0; round < Rounds; ++round) {
    event.Set();
    if (!taken.Wait(LongWait)) {
      break;
    }
    ++acknowledged;
  }
  stop = true;
  waiters.clear();
  EXPECT_EQ(acknowledged, Rounds);
}

// A thread stopped by Terminate while it waits (its stack unwinds from the
// condition wait) must leave no record on the events: a later Set would hand
// its signal to a record that has gone, and the destructor would take the
// event for one still being waited for.
TEST(Event, AWaitEndedByTerminateLeavesNoRecordOnTheEvents) {
  struct Case {
    const char* name;
    bool waitForAny;
  };
  const Case cases[] = {{"Wait", false}, {"WaitForAnyEvent", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssertionLog assertions;
    {
      struct Context {
        Event First{false, false};
        Event Second{false, false};
        Event Started{true, false};
        bool WaitForAny = false;
      } context;
      context.WaitForAny = c.waitForAny;
      Common::Thread thread(
          [](void* argument) -> uint32_t {
            auto& c = *static_cast<Context*>(argument);
            c.Started.Set();
            if (c.WaitForAny) {
              std::array<std::unique_ptr<Common::WaitForAnyEventHelper>, 2> waitables = {
                  Common::CreateWaitForAnyEventHelper(c.First),
                  Common::CreateWaitForAnyEventHelper(c.Second)};
              Common::WaitForAnyEvent(waitables.data(), waitables.size(), LongWait);
            } else {
              c.First.Wait(LongWait);
            }
            return 0;
          },
          &context);
      ASSERT_TRUE(context.Started.Wait(LongWait));
      std::this_thread::sleep_for(SettleTime);
      thread.Terminate();
      EXPECT_EQ(thread.GetExitCode(), Common::ThreadStillRunning) << "the wait was not stopped";
      // Bounded: a Set that reaches the stopped thread's record may block
      // on its dead condition for ever.
      BoundedThread setter([&] {
        context.First.Set();
        context.Second.Set();
      });
      ASSERT_TRUE(setter.FinishesWithin(5s)) << "Set reached the stopped thread's record";
      EXPECT_TRUE(context.First.Wait(0)) << "the signal went to the stopped thread";
      EXPECT_TRUE(context.Second.Wait(0)) << "the signal went to the stopped thread";
    }
    EXPECT_TRUE(assertions.Take().empty());
  }
}

// A wait object whose GetEvent stalls, at the given call, until the test lets
// it go (or LongWait has passed): the first call comes when the waiter
// registers, after the events before it in the array, so it is registered
// with those but not yet with this one; the second comes when the waiter
// leaves the event lists, after its wait has ended, so it is still registered
// with every event and a Set that comes in must pass it over.
class StallingHelper final : public Common::WaitForAnyEventHelper {
 public:
  StallingHelper(Event& event, int stallingCall, Event& stalled, Event& resume)
      : Target(event), StallingCall(stallingCall), Stalled(stalled), Resume(resume) {}
  Event& GetEvent() override {
    if (++Calls == StallingCall) {
      Stalled.Set();
      Resume.Wait(LongWait);
    }
    return Target;
  }

 private:
  Event& Target;
  const int StallingCall;
  Event& Stalled;
  Event& Resume;
  int Calls = 0;
};

// An auto-reset Set hands its signal to one waiter; when Terminate stops that
// waiter before it took the signal, the signal goes on to the next waiter, or
// the event keeps it.
TEST(Event, ASignalHandedToAWaiterThatIsStoppedGoesOn) {
  struct Case {
    const char* name;
    bool nextWaiter;
  };
  const Case cases[] = {{"nobody else waits", false}, {"another thread waits", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Context {
      Event Claimed{false, false};
      Event Other{false, false};
      Event Registered{false, false};
      Event Never{false, false};
    } context;
    // Registered with Claimed, then stalling (in a wait, where Terminate
    // stops it) as it registers with Other.
    Common::Thread waiter(
        [](void* argument) -> uint32_t {
          auto& c = *static_cast<Context*>(argument);
          std::array<std::unique_ptr<Common::WaitForAnyEventHelper>, 2> waitables = {
              Common::CreateWaitForAnyEventHelper(c.Claimed),
              std::make_unique<StallingHelper>(c.Other, 1, c.Registered, c.Never)};
          Common::WaitForAnyEvent(waitables.data(), waitables.size(), LongWait);
          return 0;
        },
        &context);
    ASSERT_TRUE(context.Registered.Wait(LongWait));
    std::atomic<bool> nextGotIt{false};
    std::optional<BoundedThread> next;
    if (c.nextWaiter) {
      next.emplace([&] { nextGotIt = context.Claimed.Wait(LongWait); });
      std::this_thread::sleep_for(SettleTime);
    }
    context.Claimed.Set();  // claims the stalled waiter, which waits longest
    waiter.Terminate();
    EXPECT_EQ(waiter.GetExitCode(), Common::ThreadStillRunning) << "the wait was not stopped";
    if (next) {
      EXPECT_TRUE(next->FinishesWithin(5s));
      EXPECT_TRUE(nextGotIt) << "the signal went with the stopped waiter";
      EXPECT_FALSE(context.Claimed.Wait(0));
    } else {
      EXPECT_TRUE(context.Claimed.Wait(0)) << "the signal went with the stopped waiter";
    }
    EXPECT_FALSE(context.Other.Wait(0));
  }
}

// The same for a plain Wait, whose stop can only be raced against the Set:
// whatever the order, one Set either ends the wait or stays on the event.
TEST(Event, ASetRacingTheStopOfItsWaiterIsNeitherLostNorDoubled) {
  constexpr int Rounds = 200;
  int lost = 0;
  int doubled = 0;
  for (int round = 0; round < Rounds; ++round) {
    struct Context {
      Event Target{false, false};
      Event Started{true, false};
      std::atomic<bool> GotIt{false};
    } context;
    Common::Thread waiter(
        [](void* argument) -> uint32_t {
          auto& c = *static_cast<Context*>(argument);
          c.Started.Set();
          c.GotIt = c.Target.Wait(LongWait);
          return 0;
        },
        &context);
    ASSERT_TRUE(context.Started.Wait(LongWait));
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 10 * (round % 20)));
    context.Target.Set();
    waiter.Terminate();
    const bool kept = context.Target.Wait(0);
    lost += !context.GotIt && !kept;
    doubled += context.GotIt && kept;
  }
  EXPECT_EQ(lost, 0) << "of " << Rounds << " rounds";
  EXPECT_EQ(doubled, 0) << "of " << Rounds << " rounds";
}

// A wait object that counts its destruction.
class CountedHelper final : public Common::WaitForAnyEventHelper {
 public:
  CountedHelper(Event& event, int& destroyed) : Target(event), Destroyed(destroyed) {}
  ~CountedHelper() override { ++Destroyed; }
  Event& GetEvent() override { return Target; }

 private:
  Event& Target;
  int& Destroyed;
};

TEST(WaitForAnyEvent, SetAfterTheWaitEndedLeavesItsSignalOnTheEvent) {
  struct Case {
    const char* name;
    bool wokenByOther;  // else the wait times out
    int index;
  };
  const Case cases[] = {{"timed out", false, -1}, {"woken by the other event", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event late(false, false);
    Event other(false, false);
    Event stalled(false, false);
    Event resume(false, false);
    std::atomic<int> index{-2};
    BoundedThread waiter([&] {
      std::array<std::unique_ptr<Common::WaitForAnyEventHelper>, 2> waitables = {
          std::make_unique<StallingHelper>(late, 2, stalled, resume),
          Common::CreateWaitForAnyEventHelper(other)};
      index = Common::WaitForAnyEvent(waitables.data(), c.wokenByOther ? 2 : 1,
                                      c.wokenByOther ? LongWait : 30);
    });
    if (c.wokenByOther) {
      std::this_thread::sleep_for(SettleTime);
      other.Set();
    }
    ASSERT_TRUE(stalled.Wait(LongWait));
    late.Set();
    resume.Set();
    ASSERT_TRUE(waiter.FinishesWithin(5s));
    EXPECT_EQ(index, c.index);
    EXPECT_TRUE(late.Wait(0)) << "the signal went to a waiter whose wait had ended";
    EXPECT_FALSE(other.Wait(0));
  }
}

TEST(WaitForAnyEvent, AnswersTheFirstSignalledEventAndLeavesTheOthers) {
  struct Case {
    const char* name;
    bool firstManual, firstSignalled, secondManual, secondSignalled;
    uint32_t millisec;
    int index;
    bool firstAfter, secondAfter;  // Wait(0) on each event afterwards
  };
  const Case cases[] = {
      {"second signalled", false, false, false, true, 0, 1, false, false},
      {"second signalled, waiting", false, false, false, true, LongWait, 1, false, false},
      {"second signalled, manual", false, false, true, true, 0, 1, false, true},
      {"both signalled", false, true, false, true, 0, 0, false, true},
      {"first signalled, manual", true, true, false, true, 0, 0, true, true},
      {"none signalled", false, false, true, false, 0, -1, false, false},
      {"none signalled, time-out", false, false, false, false, 30, -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event first(c.firstManual, c.firstSignalled);
    Event second(c.secondManual, c.secondSignalled);
    std::array<std::unique_ptr<Common::WaitForAnyEventHelper>, 2> waitables = {
        Common::CreateWaitForAnyEventHelper(first), Common::CreateWaitForAnyEventHelper(second)};
    EXPECT_EQ(Common::WaitForAnyEvent(waitables.data(), waitables.size(), c.millisec), c.index);
    EXPECT_FALSE(waitables[0]);
    EXPECT_FALSE(waitables[1]);
    EXPECT_EQ(first.Wait(0), c.firstAfter);
    EXPECT_EQ(second.Wait(0), c.secondAfter);
    // No record of the waiting thread is left on either event.
    first.Reset();
    first.Set();
    EXPECT_TRUE(first.Wait(0));
    second.Reset();
    second.Set();
    EXPECT_TRUE(second.Wait(0));
  }
}

TEST(WaitForAnyEvent, CountZeroAnswersMinusOne) {
  EXPECT_EQ(Common::WaitForAnyEvent(nullptr, 0, LongWait), -1);
  EXPECT_EQ(Common::WaitForAnyEvent(nullptr, 0), -1);
}

TEST(WaitForAnyEvent, DestroysEveryWaitObjectAlsoWhenItStopsRegisteringEarly) {
  Event first(false, true);  // found first: the others are never registered
  Event second(false, false);
  Event third(false, false);
  int destroyed = 0;
  std::array<std::unique_ptr<Common::WaitForAnyEventHelper>, 3> waitables = {
      std::make_unique<CountedHelper>(first, destroyed),
      std::make_unique<CountedHelper>(second, destroyed),
      std::make_unique<CountedHelper>(third, destroyed)};
  EXPECT_EQ(Common::WaitForAnyEvent(waitables.data(), waitables.size()), 0);
  EXPECT_EQ(destroyed, 3);
}

TEST(WaitForAnyEvent, SetFromAnotherThreadWakesTheWaiter) {
  Event first(false, false);
  Event second(false, false);
  std::atomic<int> index{-2};
  BoundedThread waiter([&] {
    std::array<std::unique_ptr<Common::WaitForAnyEventHelper>, 2> waitables = {
        Common::CreateWaitForAnyEventHelper(first), Common::CreateWaitForAnyEventHelper(second)};
    index = Common::WaitForAnyEvent(waitables.data(), waitables.size());
  });
  std::this_thread::sleep_for(SettleTime);
  EXPECT_FALSE(waiter.IsFinished());
  second.Set();
  ASSERT_TRUE(waiter.FinishesWithin(5s));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(second.Wait(0)) << "the auto-reset signal was consumed";
  first.Set();
  EXPECT_TRUE(first.Wait(0)) << "the other event lost no signal to the finished waiter";
}

// An event that both a plain waiter and a wait-for-any waiter wait on gives
// one auto-reset signal to exactly one of them.
TEST(WaitForAnyEvent, SharesAnAutoResetSignalWithPlainWaitersExactlyOnce) {
  constexpr int Rounds = 200;
  Event event(false, false);
  Event other(false, false);
  Event tookOne(false, false);
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  BoundedThread plain([&] {
    while (!stop) {
      if (event.Wait(1)) {
        ++taken;
        tookOne.Set();
      }
    }
  });
  BoundedThread any([&] {
    while (!stop) {
      std::array<std::unique_ptr<Common::WaitForAnyEventHelper>, 2> waitables = {
          Common::CreateWaitForAnyEventHelper(other), Common::CreateWaitForAnyEventHelper(event)};
      if (Common::WaitForAnyEvent(waitables.data(), waitables.size(), 1) == 1) {
        ++taken;
        tookOne.Set();
      }
    }
  });
  for (int round = 0; round < Rounds; ++round) {
    event.Set();
    if (!tookOne.Wait(LongWait)) {
      break;
    }
  }
  stop = true;
  EXPECT_TRUE(plain.FinishesWithin(5s));
  EXPECT_TRUE(any.FinishesWithin(5s));
  EXPECT_EQ(taken, Rounds);
  EXPECT_FALSE(event.Wait(0));
}

}  // namespace
