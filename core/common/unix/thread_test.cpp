/*
 * Tests the thread class against the real system: exit codes, plain and timed waits, signal masks,
 * failed starts, destruction, termination and priorities. Test threads receive a job or context
 * through the start argument, and gates fix the order of steps between creator and thread. Failed
 * assertions are collected in a log and compared as text, so rewording an assertion in the class
 * breaks a test here. A handle must be joined before it is destroyed, by a wait or by Terminate,
 * unless the thread itself destroys it; otherwise the destructor logs an assertion.
 */
#include "common/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/thread_testing.h"
#include "testing/assertion_log.h"
#include "testing/thread_test_support.h"

namespace {

using Common::Thread;
using Testing::AssertionLog;
using ThreadTesting::Gate;

using Strings = std::vector<std::string>;
// Has to match the expression in the destructor character for character, inner quotes included.
const std::string NotWaited = "!Data->Handle && \"Wait() not called for destroying thread.\"";

// What a test thread does: wait for its release, note where it ran, return
// its code.
struct Job {
  uint32_t Code = 0;
  // RunJob ignores the result of this wait, so a gate that stays shut delays the thread by the 10
  // second bound but cannot hang it.
  Gate Release;
  std::atomic<uint64_t> RanOn{0};
};

// The Job has to stay alive until the thread is done with it, which the tests ensure by joining
// first or by sharing ownership.
uint32_t RunJob(void* argument) {
  Job& job = *static_cast<Job*>(argument);
  job.RanOn.store(static_cast<uint64_t>(pthread_self()));
  job.Release.WaitOpen();
  return job.Code;
}

TEST(Thread, ExitCodeIsAllOnesUntilTheEntryReturnsThenItsResult) {
  Job job;
  job.Code = 42;
  Thread thread(&RunJob, &job);
  EXPECT_EQ(thread.GetExitCode(), Common::ThreadStillRunning);
  // A wait of 0 checks the finished flag once and gives up without joining, so the handle stays
  // valid for the real wait below.
  EXPECT_FALSE(thread.Wait(0));
  job.Release.Open();
  // Run stores the exit code before it sets the finished flag, so a successful wait guarantees
  // that 42 is already readable.
  ASSERT_TRUE(thread.Wait(10000));
  EXPECT_EQ(thread.GetExitCode(), 42u);
}

TEST(Thread, IdIsThePosixIdUntilTheThreadIsJoined) {
  Job job;
  job.Release.Open();
  Thread thread(&RunJob, &job);
  // Read before the wait, because joining resets the handle to 0.
  const uint64_t id = thread.GetId();
  EXPECT_NE(id, 0u);
  thread.Wait();
  EXPECT_EQ(job.RanOn.load(), id);
  EXPECT_EQ(thread.GetId(), 0u);
}

TEST(Thread, TimedWaitRunsOutWhileTheThreadRuns) {
  Job job;
  Thread thread(&RunJob, &job);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(thread.Wait(30));
  // The start time is taken before the call, so the measured span covers the whole timeout and can
  // only be longer than 30 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  job.Release.Open();
  thread.Wait();
}

TEST(Thread, EveryWaitAfterTheFirstReturnsAtOnce) {
  Job job;
  job.Release.Open();
  Thread thread(&RunJob, &job);
  thread.Wait();
  thread.Wait();
  // The finished flag stays set after the join, so even a zero timeout succeeds; the inner Wait()
  // then sees handle 0 and returns.
  EXPECT_TRUE(thread.Wait(0));
  EXPECT_EQ(thread.GetExitCode(), 0u);
}

TEST(Thread, WaitingForItselfAssertsAndReturns) {
  struct Context {
    Gate Known;
    Thread* Self = nullptr;
  } context;
  AssertionLog log;
  Thread thread(
      [](void* argument) -> uint32_t {
        auto& c = *static_cast<Context*>(argument);
        // The thread may run before the constructor has returned, so it must not touch Self until
        // the creator has set it and opened the gate.
        c.Known.WaitOpen();
        c.Self->Wait();
        return 7;
      },
      &context);
  context.Self = &thread;
  context.Known.Open();
  ASSERT_TRUE(thread.Wait(10000));
  // Code 7 shows that the entry went on after the refused wait; a real join on itself would never
  // have let it return.
  EXPECT_EQ(thread.GetExitCode(), 7u);
  EXPECT_EQ(log.Take(), Strings{"Data->Handle != pthread_self()"});
}

// Signals that a thread can block: the standard ones 1 to 31 but SIGKILL and
// SIGSTOP, and the real-time ones (the C library keeps 32 and 33 below
// SIGRTMIN for itself).
std::vector<int> BlockableSignals() {
  std::vector<int> signals;
  for (int signal = 1; signal <= 31; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      signals.push_back(signal);
    }
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    signals.push_back(signal);
  }
  return signals;
}

TEST(Thread, StartsWithEverySignalBlockedAndLeavesTheCreatorsMaskAlone) {
  sigset_t before;
  // With a null set, the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  struct Context {
    sigset_t Mask;
  } context;
  Thread thread(
      [](void* argument) -> uint32_t {
        pthread_sigmask(SIG_BLOCK, nullptr, &static_cast<Context*>(argument)->Mask);
        return 0;
      },
      &context);
  thread.Wait();
  for (int signal : BlockableSignals()) {
    EXPECT_TRUE(sigismember(&context.Mask, signal)) << "signal " << signal;
  }
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  for (int signal : BlockableSignals()) {
    // Compares membership signal by signal, so a signal that the creator had already blocked must
    // still be blocked, and an open one still open.
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << "signal " << signal;
  }
}

TEST(Thread, AFailedStartThrowsCode7WithTheSystemsReason) {
  Job job;
  job.Release.Open();
  // The counter goes from 1 to 0 at the next start, which then reports EAGAIN without calling
  // pthread_create.
  Common::Testing::FailThreadStarts(1);
  try {
    Thread thread(&RunJob, &job);
    ADD_FAILURE() << "no error thrown";
    // Reached only if the start wrongly succeeds; the join keeps the destructor from adding a
    // second report.
    thread.Wait();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Common::ErrorCannotCreateThread);
    EXPECT_TRUE(error.GetText().empty());
    EXPECT_STREQ(error.GetNode()->Function, "Thread");
    // The outer error says that no thread could be created; the system's error number hangs below
    // it as the reason.
    const Common::Error reason = error.GetReason();
    ASSERT_EQ(reason.GetCode(), Common::ErrnoErrorCode);
    EXPECT_EQ(reason.GetNode()->Kind->GetNumber(reason.GetNode(), "code"), uint64_t{EAGAIN});
  }
  // Only the one start fails.
  Thread thread(&RunJob, &job);
  thread.Wait();
}

TEST(Thread, DestroyingAThreadNotWaitedForAssertsAndLeavesItRunning) {
  // Shared with the detached thread, which may still touch it after the
  // test has seen it end.
  struct Context {
    Job Work;
    Gate Ended;
  };
  auto context = std::make_shared<Context>();
  AssertionLog log;
  {
    Thread thread(
        [](void* argument) -> uint32_t {
          // The thread takes over the heap copy of the shared pointer, so its reference is dropped
          // when the entry returns.
          std::unique_ptr<std::shared_ptr<Context>> owned(
              static_cast<std::shared_ptr<Context>*>(argument));
          Context& c = **owned;
          RunJob(&c.Work);
          c.Ended.Open();
          return 0;
        },
        new std::shared_ptr<Context>(context));
  }
  EXPECT_EQ(log.Take(), Strings{NotWaited});
  // Opened only after the handle is gone, so the thread was still inside its job when the
  // destructor ran. Ended can then open only if the detached thread really went on.
  context->Work.Release.Open();
  EXPECT_TRUE(context->Ended.WaitOpen());
}

// An object that owns its thread's handle may be freed by that very thread
// (its last reference dropped there): nobody is left to wait, so the thread
// is detached without a report.
TEST(Thread, DestroyingTheHandleOnTheThreadItselfDetachesItQuietly) {
  struct Owner {
    std::unique_ptr<Thread> Handle;
    Gate Started;
    Gate Ended;
  };
  auto owner = std::make_shared<Owner>();
  AssertionLog log;
  owner->Handle = std::make_unique<Thread>(
      [](void* argument) -> uint32_t {
        auto* self = static_cast<std::shared_ptr<Owner>*>(argument);
        // Keeps the Owner alive on this thread's stack, whatever the test function does with its
        // own reference.
        std::shared_ptr<Owner> kept = *self;
        delete self;
        // The thread starts inside make_unique, before the result is assigned to Handle. Without
        // this gate the move below could find an empty pointer.
        kept->Started.WaitOpen();
        std::unique_ptr<Thread> handle = std::move(kept->Handle);
        // Runs the destructor on the thread it belongs to: the handle equals pthread_self(), so it
        // is detached without an assertion.
        handle.reset();
        kept->Ended.Open();
        return 0;
      },
      new std::shared_ptr<Owner>(owner));
  owner->Started.Open();
  EXPECT_TRUE(owner->Ended.WaitOpen());
  EXPECT_TRUE(log.Take().empty());
}

TEST(Thread, DestroyingAFinishedThreadNotWaitedForStillAsserts) {
  AssertionLog log;
  {
    Job job;
    job.Release.Open();
    Thread thread(&RunJob, &job);
    ASSERT_TRUE(thread.Wait(10000));  // a successful timed wait joins
  }
  EXPECT_TRUE(log.Take().empty());
  {
    Gate ended;
    Thread thread(
        [](void* argument) -> uint32_t {
          static_cast<Gate*>(argument)->Open();
          return 0;
        },
        &ended);
    // Proves that the entry's work is done, but joins nothing: the handle is still nonzero, and
    // that alone makes the destructor assert.
    ASSERT_TRUE(ended.WaitOpen());
  }
  EXPECT_EQ(log.Take(), Strings{NotWaited});
}

TEST(Thread, TerminateFromTheThreadItselfEndsItAndTheOwnersWaitReturns) {
  struct Context {
    Gate Known;
    Thread* Self = nullptr;
    std::atomic<bool> WentOn{false};
    std::atomic<bool> Unwound{false};
  } context;
  // Its destructor runs only if the stack is unwound, so the flag tells an orderly end from one
  // that skips the cleanup of locals.
  struct SetOnUnwind {
    std::atomic<bool>& Flag;
    ~SetOnUnwind() { Flag.store(true); }
  };
  Thread thread(
      [](void* argument) -> uint32_t {
        auto& c = *static_cast<Context*>(argument);
        SetOnUnwind unwind{c.Unwound};
        c.Known.WaitOpen();
        c.Self->Terminate();
        c.WentOn.store(true);
        return 5;
      },
      &context);
  context.Self = &thread;
  context.Known.Open();
  // Terminate sets the finished flag itself, because pthread_exit skips the part of Run that would
  // do so. Without that this wait would time out.
  ASSERT_TRUE(thread.Wait(10000));
  EXPECT_FALSE(context.WentOn.load());
  EXPECT_TRUE(context.Unwound.load());
  // The entry never returned, so no result was stored and the initial value remains.
  EXPECT_EQ(thread.GetExitCode(), Common::ThreadStillRunning);
}

TEST(Thread, TerminateFromTheOwnerStopsTheThreadAtItsNextCancellationPoint) {
  struct Context {
    Gate Started;
    std::atomic<bool> Unwound{false};
    std::atomic<bool> SleptToTheEnd{false};
  } context;
  struct SetOnUnwind {
    std::atomic<bool>& Flag;
    ~SetOnUnwind() { Flag.store(true); }
  };
  Thread thread(
      [](void* argument) -> uint32_t {
        auto& c = *static_cast<Context*>(argument);
        SetOnUnwind unwind{c.Unwound};
        c.Started.Open();
        // A sleep is a cancellation point; bounded in case the cancel is lost.
        const timespec step{0, 100 * 1000 * 1000};
        // 100 steps of 100 ms make 10 seconds at most.
        for (int i = 0; i < 100; ++i) {
          nanosleep(&step, nullptr);
        }
        c.SleptToTheEnd.store(true);
        return 1;
      },
      &context);
  // The gate opens after the unwind object exists, so the cancel cannot come too early for its
  // destructor to be seen.
  ASSERT_TRUE(context.Started.WaitOpen());
  thread.Terminate();
  EXPECT_TRUE(context.Unwound.load());
  EXPECT_FALSE(context.SleptToTheEnd.load());
  EXPECT_EQ(thread.GetExitCode(), Common::ThreadStillRunning);
  // Terminate has joined the thread and cleared the handle, so the destructor has nothing to
  // report.
  EXPECT_EQ(thread.GetId(), 0u);
  EXPECT_TRUE(thread.Wait(0));
  thread.Terminate();  // already ended: nothing
}

TEST(Thread, TerminateOnAnEndedThreadDoesNothing) {
  Gate ended;
  Thread thread(
      [](void* argument) -> uint32_t {
        static_cast<Gate*>(argument)->Open();
        return 3;
      },
      &ended);
  ASSERT_TRUE(ended.WaitOpen());
  ASSERT_TRUE(thread.Wait(10000));
  thread.Terminate();
  EXPECT_EQ(thread.GetExitCode(), 3u);
}

// Recognizes time sharing by its priority range, not by the policy's name: minimum and maximum are
// both 0, which leaves no room for levels.
bool RunsUnderTimeSharing(pthread_t handle) {
  int policy;
  sched_param parameters;
  return pthread_getschedparam(handle, &policy, &parameters) == 0 &&
         sched_get_priority_min(policy) == 0 && sched_get_priority_max(policy) == 0;
}

TEST(Thread, UnderTimeSharingARunningThreadReadsAsLowestAnEndedOneAsNormal) {
  Job job;
  Thread thread(&RunJob, &job);
  if (!RunsUnderTimeSharing(static_cast<pthread_t>(thread.GetId()))) {
    job.Release.Open();
    thread.Wait();
    GTEST_SKIP() << "the test process does not run under a time-sharing policy";
  }
  AssertionLog log;
  EXPECT_EQ(thread.GetPriority(), Common::ThreadPriorityLowest);
  // With a range of 0 to 0 no level can move the priority, so the reading stays at lowest for
  // valid levels and for 9 alike.
  for (uint32_t level : {0u, 1u, 2u, 3u, 9u}) {
    thread.SetPriority(level);
    EXPECT_EQ(thread.GetPriority(), Common::ThreadPriorityLowest) << "level " << level;
  }
  job.Release.Open();
  // Ended but not yet joined: no wait may run, since a successful one joins.
  // The level turns to normal once the thread has marked itself finished.
  const auto deadline = std::chrono::steady_clock::now() + ThreadTesting::Bound;
  while (thread.GetPriority() != Common::ThreadPriorityNormal &&
         std::chrono::steady_clock::now() < deadline) {
    const timespec step{0, 1000 * 1000};
    nanosleep(&step, nullptr);
  }
  EXPECT_EQ(thread.GetPriority(), Common::ThreadPriorityNormal);
  thread.SetPriority(Common::ThreadPriorityLowest);  // does nothing
  EXPECT_EQ(thread.GetPriority(), Common::ThreadPriorityNormal);
  // Nothing was logged so far because the handle is still set; a finished thread alone does not
  // trip the assertion.
  EXPECT_TRUE(log.Take().empty());

  thread.Wait();
  EXPECT_EQ(thread.GetPriority(), Common::ThreadPriorityNormal);
  thread.SetPriority(Common::ThreadPriorityHighest);
  // After the join the handle is 0, so GetPriority and SetPriority each log the assertion once,
  // and then return without asking the system.
  EXPECT_EQ(log.Take(), (Strings{"Data->Handle", "Data->Handle"}));
}

TEST(Thread, UnderARealTimePolicyLevelsSpanItsRange) {
  Job job;
  Thread thread(&RunJob, &job);
  const pthread_t handle = static_cast<pthread_t>(thread.GetId());
  sched_param parameters{};
  parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (pthread_setschedparam(handle, SCHED_FIFO, &parameters) != 0) {
    job.Release.Open();
    thread.Wait();
    GTEST_SKIP() << "real-time scheduling is not permitted here";
  }
  const int min = sched_get_priority_min(SCHED_FIFO);
  const int max = sched_get_priority_max(SCHED_FIFO);
  struct Case {
    uint32_t Level;
    int Priority;
  };
  // On Linux the range is 1 to 99, so the middle is 50: level 3 gives 99, level 1 gives 49, level
  // 2 gives 50 and level 0 gives 1.
  const Case cases[] = {{3, max}, {1, (min + max) / 2 - 1}, {2, (min + max) / 2}, {0, min}};
  for (const Case& c : cases) {
    thread.SetPriority(c.Level);
    int policy;
    // Asks the system directly, so that SetPriority is checked independently of GetPriority's
    // conversion back.
    ASSERT_EQ(pthread_getschedparam(handle, &policy, &parameters), 0);
    EXPECT_EQ(policy, SCHED_FIFO) << "level " << c.Level;
    EXPECT_EQ(parameters.sched_priority, c.Priority) << "level " << c.Level;
    EXPECT_EQ(thread.GetPriority(), c.Level);
  }
  thread.SetPriority(17);  // not a level: unchanged
  // The loop ended with level 0, so lowest is what an ignored call must leave behind.
  EXPECT_EQ(thread.GetPriority(), Common::ThreadPriorityLowest);
  job.Release.Open();
  thread.Wait();
}

}  // namespace
