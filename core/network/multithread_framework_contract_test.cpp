// The start/stop framework seen by a derived class: the order of hooks and
// state changes, the rule of state changes, and compare-and-swap under
// threads that start and stop at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/multithread_framework.h"
#include "testing/gate.h"

namespace {

using Network::MultithreadFramework;
// The expected logs below spell the states as digits: Stopped prints as 0 and Started as 1.
constexpr uint64_t Stopped = MultithreadFramework::Stopped;
constexpr uint64_t Started = MultithreadFramework::Started;

// Logs every hook (with its argument and the state it saw) and every state
// change it is asked for (with the target and the outcome), answering the
// hooks as told.
class Journal : public MultithreadFramework {
 public:
  // All hooks agree by default, so a test only sets the answers it wants refused.
  bool PreStart = true, PreStop = true, PostStart = true, PostStop = true;
  std::vector<std::string> Log;
  // Starts true and can only fall to false, so one check at the end covers all the changes an
  // object was asked for.
  bool OperationWasCompareExchange = true;

  using MultithreadFramework::ChangeState;
  using MultithreadFramework::CompareExchangeState;

  // The framework's own rule, given an operation of this class that logs.
  bool BaseChangeState(uint64_t target) {
    // The qualified call skips the logging override below, so Log holds only what the operation
    // itself writes. The cast to a base member pointer is valid to call through because this
    // object is a Journal.
    return MultithreadFramework::ChangeState(static_cast<StateOperation>(&Journal::Recorded),
                                             target);
  }
  bool RefusingChangeState(uint64_t target) {
    // Same path as BaseChangeState, but with an operation that declines, which separates the
    // rule's answer from the operation's.
    return MultithreadFramework::ChangeState(static_cast<StateOperation>(&Journal::Refusing),
                                             target);
  }

 protected:
  bool OnPreStart(uintptr_t argument) override { return Hook("pre-start", argument, PreStart); }
  bool OnPreStop(uintptr_t argument) override { return Hook("pre-stop", argument, PreStop); }
  bool OnPostStart(uintptr_t argument) override { return Hook("post-start", argument, PostStart); }
  bool OnPostStop(uintptr_t argument) override { return Hook("post-stop", argument, PostStop); }
  bool ChangeState(StateOperation operation, uint64_t target) override {
    // The && keeps an earlier mismatch: a later change with the right operation cannot turn the
    // flag back to true.
    OperationWasCompareExchange =
        OperationWasCompareExchange && operation == &Journal::CompareExchangeState;
    const bool changed = MultithreadFramework::ChangeState(operation, target);
    // Written after the base call because the line carries the outcome; a refused change is logged
    // too, as in "change to 1 refused".
    Log.push_back("change to " + std::to_string(target) + (changed ? " done" : " refused"));
    return changed;
  }

 private:
  bool Hook(const char* name, uintptr_t argument, bool answer) {
    // The state is read while the hook runs, so "post-start ... in state 1" proves that the change
    // came before the post-hook.
    Log.push_back(std::string(name) + " " + std::to_string(argument) + " in state " +
                  std::to_string(GetState()));
    return answer;
  }
  bool Recorded(uint64_t expected, uint64_t desired) {
    Log.push_back("operation " + std::to_string(expected) + " -> " + std::to_string(desired));
    // The real exchange still happens, so the state moves and the caller gets a true result.
    return CompareExchangeState(expected, desired);
  }
  bool Refusing(uint64_t expected, uint64_t desired) {
    Log.push_back("refusing " + std::to_string(expected) + " -> " + std::to_string(desired));
    // Leaves the state alone, so a legal change can fail for no other reason than this answer.
    return false;
  }
};

TEST(MultithreadFrameworkContract, HooksAndStateChangesComeInTheirOrder) {
  enum class Call { Start, Stop };
  // One row sets the starting state, the call and the answers of the hooks, then gives the
  // expected result, final state and complete log. A hook that runs too often or out of order
  // makes the log differ.
  struct Case {
    const char* Name;
    uint64_t Initial;
    Call What;
    bool Pre, Post;
    bool Result;
    uint64_t Final;
    std::vector<std::string> Log;
  };
  // On a 64-bit target this is 18446744073709551614, so cutting it to 32 unsigned bits anywhere on
  // the way would show in the log.
  const uintptr_t arg = static_cast<uintptr_t>(-2);  // passed through untouched
  const std::string a = std::to_string(arg);
  const Case cases[] = {
      {"start",
       Stopped, Call::Start, true, true, true, Started,
       {"pre-start " + a + " in state 0", "change to 1 done", "post-start " + a + " in state 1"}},
      {"start when started",
       Started, Call::Start, true, true, false, Started,
       {"pre-start " + a + " in state 1", "change to 1 refused"}},
      {"start vetoed",
       Stopped, Call::Start, false, true, false, Stopped,
       {"pre-start " + a + " in state 0"}},
      {"start whose post-hook fails",
       Stopped, Call::Start, true, false, false, Stopped,
       {"pre-start " + a + " in state 0", "change to 1 done", "post-start " + a + " in state 1",
        "change to 0 done"}},
      {"stop",
       Started, Call::Stop, true, true, true, Stopped,
       {"pre-stop " + a + " in state 1", "change to 0 done", "post-stop " + a + " in state 0"}},
      {"stop when stopped",
       Stopped, Call::Stop, true, true, false, Stopped,
       {"pre-stop " + a + " in state 0", "change to 0 refused"}},
      {"stop vetoed",
       Started, Call::Stop, false, true, false, Started,
       {"pre-stop " + a + " in state 1"}},
      {"stop whose post-hook fails",
       Started, Call::Stop, true, false, false, Started,
       {"pre-stop " + a + " in state 1", "change to 0 done", "post-stop " + a + " in state 0",
        "change to 1 done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Journal object;
    EXPECT_EQ(object.GetState(), Stopped) << "a new object is stopped";
    if (c.Initial == Started) {
      // SetState reaches the started state without running the hooks, whose answers the row has
      // not set yet.
      ASSERT_TRUE(object.SetState(Started));
    }
    // Drops the "change to 1 done" line that the setup above leaves behind.
    object.Log.clear();
    // Start and Stop each use only their own pair of hooks, so giving both pairs the same answers
    // does not blur a row.
    object.PreStart = object.PreStop = c.Pre;
    object.PostStart = object.PostStop = c.Post;
    const bool result = c.What == Call::Start ? object.Start(arg) : object.Stop(arg);
    EXPECT_EQ(result, c.Result);
    EXPECT_EQ(object.GetState(), c.Final);
    EXPECT_EQ(object.Log, c.Log);
    EXPECT_TRUE(object.OperationWasCompareExchange);
  }
}

// Each hook has to log 0 when the caller passes nothing; the start and the stop share one log,
// which also fixes their order.
TEST(MultithreadFrameworkContract, TheDefaultArgumentIsZero) {
  Journal object;
  ASSERT_TRUE(object.Start());
  ASSERT_TRUE(object.Stop());
  EXPECT_EQ(object.Log, (std::vector<std::string>{"pre-start 0 in state 0", "change to 1 done",
                                                  "post-start 0 in state 1", "pre-stop 0 in state 1",
                                                  "change to 0 done", "post-stop 0 in state 0"}));
}

// An empty Operations list means that the rule refused before it called the operation, not that
// the exchange failed. The targets 2 and UINT64_MAX are neither of the two states and must be
// refused from both.
TEST(MultithreadFrameworkContract, ChangeStateAllowsOnlyTheTwoChanges) {
  struct Case {
    uint64_t Initial, Target;
    bool Changed;
    uint64_t Final;
    std::vector<std::string> Operations;  // what the operation was asked
  };
  const uint64_t huge = UINT64_MAX;
  const Case cases[] = {
      {Stopped, Started, true, Started, {"operation 0 -> 1"}},
      {Started, Stopped, true, Stopped, {"operation 1 -> 0"}},
      {Stopped, Stopped, false, Stopped, {}},
      {Started, Started, false, Started, {}},
      {Stopped, 2, false, Stopped, {}},
      {Started, 2, false, Started, {}},
      {Stopped, huge, false, Stopped, {}},
      {Started, huge, false, Started, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Initial << " to " << c.Target);
    Journal object;
    if (c.Initial == Started) {
      ASSERT_TRUE(object.SetState(Started));
    }
    // Setting up a started object logs a change of its own, which must not count among the
    // operations.
    object.Log.clear();
    EXPECT_EQ(object.BaseChangeState(c.Target), c.Changed);
    EXPECT_EQ(object.GetState(), c.Final);
    EXPECT_EQ(object.Log, c.Operations);
  }
  // The rule answers what the operation answers.
  Journal refused;
  // Stopped to Started is a change the rule allows, so the false here comes from the operation,
  // and the logged "refusing 0 -> 1" shows that it was reached.
  EXPECT_FALSE(refused.RefusingChangeState(Started));
  EXPECT_EQ(refused.GetState(), Stopped);
  EXPECT_EQ(refused.Log, std::vector<std::string>{"refusing 0 -> 1"});
}

TEST(MultithreadFrameworkContract, SetStateFollowsTheRuleWithoutAnyHook) {
  struct Step {
    uint64_t Target;
    bool Changed;
    uint64_t After;
  };
  // The steps share one object and build on each other: the state stays 0 for the first two,
  // becomes 1 at the third, stays 1 for two more and returns to 0 at the last. Reordering them
  // changes the expected values.
  const Step steps[] = {{Stopped, false, Stopped}, {2, false, Stopped}, {Started, true, Started},
                        {Started, false, Started}, {2, false, Started}, {Stopped, true, Stopped}};
  Journal object;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "to " << step.Target);
    // With the log emptied for each step, the comparison below demands exactly one line; a hook
    // would add another.
    object.Log.clear();
    EXPECT_EQ(object.SetState(step.Target), step.Changed);
    EXPECT_EQ(object.GetState(), step.After);
    // Only the state change itself, through the object's rule.
    EXPECT_EQ(object.Log, std::vector<std::string>{"change to " + std::to_string(step.Target) +
                                                   (step.Changed ? " done" : " refused")});
  }
  EXPECT_TRUE(object.OperationWasCompareExchange);
}

TEST(MultithreadFrameworkContract, CompareExchangeSwapsOnlyFromTheExpectedState) {
  Journal object;
  // These calls go straight to the exchange without the rule. The object holds 0 while 1 is
  // expected, so nothing may be written.
  EXPECT_FALSE(object.CompareExchangeState(Started, Stopped));
  EXPECT_EQ(object.GetState(), Stopped);
  EXPECT_TRUE(object.CompareExchangeState(Stopped, Started));
  EXPECT_EQ(object.GetState(), Started);
  // The state is now 1, so repeating the exchange that just succeeded must fail.
  EXPECT_FALSE(object.CompareExchangeState(Stopped, Started));
  EXPECT_TRUE(object.CompareExchangeState(Started, Stopped));
  EXPECT_EQ(object.GetState(), Stopped);
}

// Counts its hooks from any thread; optionally lets every thread pass the
// pre-hook before any reaches the state change.
class Counted : public MultithreadFramework {
 public:
  // Atomic because many threads run the hooks of one object at the same time.
  std::atomic<int> PreStarts{0}, PostStarts{0}, PreStops{0}, PostStops{0};

 protected:
  // The comma expression counts first and then yields true, so these hooks veto nothing and cause
  // no undo.
  bool OnPreStart(uintptr_t) override { return ++PreStarts, true; }
  bool OnPostStart(uintptr_t) override { return ++PostStarts, true; }
  bool OnPreStop(uintptr_t) override { return ++PreStops, true; }
  bool OnPostStop(uintptr_t) override { return ++PostStops, true; }
};

// The losers pass the pre-hook as well, since it runs before the state is looked at, but only the
// thread whose exchange succeeds gets to the post-hook. Sixteen callers therefore give 16
// pre-hooks, one post-hook and one true result.
TEST(MultithreadFrameworkContract, OfManyThreadsThatStartOrStopAtOnceExactlyOneWins) {
  constexpr int Threads = 16;
  for (const bool starting : {true, false}) {
    SCOPED_TRACE(starting ? "start" : "stop");
    for (int round = 0; round < 25; ++round) {
      Counted object;
      if (!starting) {
        // Set without hooks, so the counters still stand at zero when the threads begin.
        ASSERT_TRUE(object.SetState(Started));
      }
      Testing::Gate go;
      std::atomic<int> ready{0};
      std::atomic<int> winners{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&] {
          // Counted before waiting at the gate, so that the main thread can hold it shut until all
          // 16 threads are running and the calls overlap more.
          ++ready;
          go.WaitOpen();
          if (starting ? object.Start(1) : object.Stop(1)) {
            ++winners;
          }
        });
      }
      while (ready.load() < Threads) {
        std::this_thread::yield();
      }
      go.Open();
      for (std::thread& thread : threads) {
        // The threads use this round's locals by reference, so they must end before the round
        // does; joining also makes the counts final.
        thread.join();
      }
      EXPECT_EQ(winners.load(), 1);
      EXPECT_EQ(object.GetState(), starting ? Started : Stopped);
      EXPECT_EQ((starting ? object.PreStarts : object.PreStops).load(), Threads);
      EXPECT_EQ((starting ? object.PostStarts : object.PostStops).load(), 1);
    }
  }
}

// Starts and stops from several threads: every success is one change, so the
// successes alternate and the state at the end is their balance.
TEST(MultithreadFrameworkContract, ConcurrentStartsAndStopsKeepTheStateInStepWithTheSuccesses) {
  Counted object;
  std::atomic<int> starts{0}, stops{0};
  Testing::Gate go;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      go.WaitOpen();
      for (int n = 0; n < 2000; ++n) {
        // Neighbouring threads are out of step: at n = 0 thread 0 starts while thread 1 stops, and
        // at n = 1 they swap. In total 8000 starts and 8000 stops are tried.
        if ((n + i) % 2 == 0) {
          starts += object.Start() ? 1 : 0;
        } else {
          stops += object.Stop() ? 1 : 0;
        }
      }
    });
  }
  go.Open();
  for (std::thread& thread : threads) {
    thread.join();
  }
  // The object begins stopped and successes must alternate, so 5 starts with 4 stops leave 1, and
  // 5 with 5 leave 0. Any other balance means that two starts or two stops succeeded in a row.
  const int balance = starts.load() - stops.load();
  EXPECT_TRUE(balance == 0 || balance == 1) << balance;
  // The balance can be compared directly because Stopped is 0 and Started is 1.
  EXPECT_EQ(object.GetState(), static_cast<uint64_t>(balance));
  // Holds because the hooks return true: each successful change is followed by one post-hook and
  // is not undone.
  EXPECT_EQ(object.PostStarts.load(), starts.load());
  EXPECT_EQ(object.PostStops.load(), stops.load());
}

// The hooks run on the caller's thread, and the framework holds nothing while
// they run: another thread may use the object from inside a hook.
TEST(MultithreadFrameworkContract, HooksRunOnTheCallingThreadWithNothingHeld) {
  class Reentrant : public MultithreadFramework {
   public:
    // Initialised on the thread that constructs the object, which is also the one that calls Start
    // and Stop below.
    std::thread::id Caller = std::this_thread::get_id();
    std::vector<std::string> Seen;

   protected:
    bool OnPreStart(uintptr_t) override { return Visit("pre-start"); }
    bool OnPostStart(uintptr_t) override { return Visit("post-start"); }
    bool OnPreStop(uintptr_t) override { return Visit("pre-stop"); }
    bool OnPostStop(uintptr_t) override { return Visit("post-stop"); }

   private:
    bool Visit(const std::string& hook) {
      if (std::this_thread::get_id() != Caller) {
        // Noted instead of vetoed, so the run goes on and the difference shows in the final
        // comparison of Seen.
        Seen.push_back(hook + " on another thread");
        return true;
      }
      // Another thread reads the state and asks for a change the rule
      // refuses; a lock held across the hook would keep it from returning.
      auto answer = std::make_shared<std::promise<std::string>>();
      // The helper holds its own reference to the promise, so the promise stays alive even if this
      // function stops waiting and returns.
      std::future<std::string> result = answer->get_future();
      std::thread helper([this, answer] {
        const uint64_t state = GetState();
        // 2 is not a state the rule accepts, so this exercises the change path without disturbing
        // the start or stop under way.
        const bool changed = SetState(2);
        answer->set_value("state " + std::to_string(state) + (changed ? ", changed" : ""));
      });
      // The wait is bounded so that a lock held across the hook gives a failed comparison, not a
      // test that hangs.
      if (result.wait_for(Testing::WaitBound) != std::future_status::ready) {
        // Joining would wait for the blocked thread, and destroying a joinable std::thread ends
        // the program, so it is let go.
        helper.detach();
        Seen.push_back(hook + ": the other thread was held");
        return true;
      }
      helper.join();
      Seen.push_back(hook + " sees " + result.get());
      return true;
    }
  };
  Reentrant object;
  ASSERT_TRUE(object.Start(3));
  ASSERT_TRUE(object.Stop(4));
  EXPECT_EQ(object.Seen, (std::vector<std::string>{"pre-start sees state 0",
                                                   "post-start sees state 1",
                                                   "pre-stop sees state 1",
                                                   "post-stop sees state 0"}));
}

// A started object that goes stops itself with the default hooks: the derived
// part, and its hooks, are gone by then.
TEST(MultithreadFrameworkContract, DestroyingAStartedObjectRunsNoDerivedHook) {
  // The counter is shared with the test because it is read after the object has gone.
  auto calls = std::make_shared<std::atomic<int>>(0);
  class Watched : public MultithreadFramework {
   public:
    explicit Watched(std::shared_ptr<std::atomic<int>> calls) : Calls(std::move(calls)) {}

   protected:
    // Only the stop hooks count, so the Start below adds nothing and a nonzero total can come only
    // from the destructor's Stop.
    bool OnPreStop(uintptr_t) override { return ++*Calls, true; }
    bool OnPostStop(uintptr_t) override { return ++*Calls, true; }

   private:
    std::shared_ptr<std::atomic<int>> Calls;
  };
  {
    Watched object(calls);
    ASSERT_TRUE(object.Start());
  }
  EXPECT_EQ(calls->load(), 0);
}

}  // namespace
