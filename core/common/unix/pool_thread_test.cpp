/*
 * Runs every test once for each of the two thread factories and checks the handle they return
 * against the real pool library. The tests start an entry function on a pool thread, hold it at a
 * gate where timing matters, and compare what the handle reports with what the entry did. Failures
 * are provoked through the library's testing hooks, which make a creation fail or make the next
 * call report chosen bytes as its error. Whatever a thread uses lives on the test's stack or in
 * its containers, so each test waits for the thread before those objects go away.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/serialized_error.h"
#include "common/thread.h"
#include "testing/assertion_log.h"
#include "testing/thread_test_support.h"
#include "thread_pool.h"

namespace {

using Common::ThreadAccessor;
using Testing::AssertionLog;
using ThreadTesting::Gate;
using Strings = std::vector<std::string>;

using Factory = std::unique_ptr<ThreadAccessor> (*)(Common::ThreadEntry, void*, uint32_t);

// Name is also the expected function name in the error of a failed creation and the suffix of the
// test names, so it must equal the factory's own name and hold only characters valid in an
// identifier.
struct Kind {
  const char* Name;
  Factory Create;
};
const Kind Kinds[] = {
    {"CreateThread", &CreateThread},
    {"CreateImpersonatedThread", &CreateImpersonatedThread},
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// the parameter would be printed as raw bytes.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.Name; }

class PoolThread : public ::testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<ThreadAccessor> Create(Common::ThreadEntry entry, void* argument) {
    return GetParam().Create(entry, argument, Common::ThreadPriorityNormal);
  }
};

// Shared between a test and its pool thread, so it must outlive the run of RunJob. Until Release
// is opened the thread cannot end.
struct Job {
  uint32_t Code = 0;
  Gate Release;
  std::atomic<uint64_t> RanOn{0};
};

uint32_t RunJob(void* argument) {
  Job& job = *static_cast<Job*>(argument);
  // Stored before the gate, so the id is recorded even while the thread is held.
  job.RanOn.store(static_cast<uint64_t>(pthread_self()));
  job.Release.WaitOpen();
  return job.Code;
}

TEST_P(PoolThread, ExitCodeIsAllOnesUntilTheEntryReturnsThenItsResult) {
  Job job;
  job.Code = 0x1234;
  std::unique_ptr<ThreadAccessor> thread = Create(&RunJob, &job);
  // The gate is still shut, so the entry cannot have returned and the result cannot be the job's
  // code.
  EXPECT_EQ(thread->GetExitCode(), Common::ThreadStillRunning);
  // Running out of time is an ordinary false, not an error: a wait of 0 only polls, and one of 20
  // ms gives up while the gate is shut.
  EXPECT_FALSE(thread->Wait(0));
  EXPECT_FALSE(thread->Wait(20));
  job.Release.Open();
  ASSERT_TRUE(thread->Wait(10000));
  EXPECT_EQ(thread->GetExitCode(), 0x1234u);
  thread->Wait();  // returns at once
  EXPECT_TRUE(thread->Wait(0));
}

TEST_P(PoolThread, IdIsThatOfTheSystemThreadAndLevelIsTheOneGiven) {
  Job job;
  job.Release.Open();
  std::unique_ptr<ThreadAccessor> thread = Create(&RunJob, &job);
  thread->Wait();
  // Read only after the wait, when the entry has surely stored its id.
  EXPECT_EQ(thread->GetId(), job.RanOn.load());
  EXPECT_EQ(thread->GetPriority(), Common::ThreadPriorityNormal);
}

TEST_P(PoolThread, ExitCodesOutliveLaterThreads) {
  std::vector<std::unique_ptr<ThreadAccessor>> threads;
  std::vector<std::unique_ptr<Job>> jobs;
  for (uint32_t i = 0; i < 4; ++i) {
    jobs.push_back(std::make_unique<Job>());
    // Codes 10 to 13 differ per thread, so a handle that reported a later thread's result would be
    // noticed.
    jobs.back()->Code = 10 + i;
    jobs.back()->Release.Open();
    threads.push_back(Create(&RunJob, jobs.back().get()));
    threads.back()->Wait();  // the next one may run on the same system thread
  }
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(threads[i]->GetExitCode(), 10 + i);
  }
}

TEST_P(PoolThread, TerminateAndSetPriorityAreNotSupported) {
  Job job;
  std::unique_ptr<ThreadAccessor> thread = Create(&RunJob, &job);
  // Collects the text of failed assertions, so both calls return and the thread can be shown to
  // run on.
  AssertionLog log;
  thread->Terminate();
  thread->SetPriority(Common::ThreadPriorityHighest);
  EXPECT_EQ(log.Take(), (Strings{"!\"not supported for a pool thread\"",
                                 "!\"not supported for a pool thread\""}));
  EXPECT_FALSE(thread->Wait(0));  // still running
  job.Release.Open();
  thread->Wait();
  EXPECT_EQ(thread->GetPriority(), Common::ThreadPriorityNormal);
}

TEST_P(PoolThread, AFailedCreationThrowsCode7AtTheFactory) {
  Job job;
  job.Release.Open();
  ThreadPoolTestingFailCreations(1);
  try {
    Create(&RunJob, &job);
    ADD_FAILURE() << "no error thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Common::ErrorCannotCreateThread);
    EXPECT_TRUE(error.GetText().empty());
    EXPECT_TRUE(error.GetReason().IsEmpty());
    // The factory passes its own location to the shared start helper, so the error names the
    // factory and not the helper.
    EXPECT_STREQ(error.GetNode()->Function, GetParam().Name);
  }
  // Only one creation was set to fail, so the next one succeeds again.
  Create(&RunJob, &job)->Wait();
}

TEST_P(PoolThread, EveryThreadStartsWithEverySignalBlocked) {
  struct Probe {
    std::atomic<bool> AllBlocked{false};
  };
  auto probe = [](void* argument) -> uint32_t {
    sigset_t mask;
    // With a null new set the call changes nothing and only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    bool all = true;
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                       SIGCHLD, SIGRTMIN, SIGRTMAX}) {
      all = all && sigismember(&mask, signal);
    }
    static_cast<Probe*>(argument)->AllBlocked.store(all);
    // Leaves a signal open for whatever runs next on this system thread.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    return 0;
  };
  // Each round leaves SIGUSR1 open, so if round 1 or 2 reuses the system thread, it passes only
  // when the mask is set anew for each start.
  for (int round = 0; round < 3; ++round) {
    Probe result;
    Create(probe, &result)->Wait();
    EXPECT_TRUE(result.AllBlocked.load()) << "round " << round;
  }
}

std::vector<uint8_t> Serialized(const Common::Error& error) {
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> bytes = Common::SerializeError(error, size);
  return std::vector<uint8_t>(bytes.get(), bytes.get() + size);
}

// Each operation of a pool thread's handle that asks the pool library.
struct Operation {
  const char* Name;
  void (*Call)(ThreadAccessor& thread);
};
const Operation Operations[] = {
    {"Wait", [](ThreadAccessor& t) { t.Wait(); }},
    {"Wait (ms)", [](ThreadAccessor& t) { t.Wait(10000); }},
    {"GetId", [](ThreadAccessor& t) { t.GetId(); }},
    {"GetPriority", [](ThreadAccessor& t) { t.GetPriority(); }},
    {"GetExitCode", [](ThreadAccessor& t) { t.GetExitCode(); }},
};

TEST_P(PoolThread, ALibraryFailureIsThrownAsTheErrorItSerialized) {
  Common::Error reported(0xAE0042, u"Link lost.", TALVERN_LOCATION);
  reported.SetReason(Common::Error(0x30005, "cause", TALVERN_LOCATION));
  const std::vector<uint8_t> bytes = Serialized(reported);

  Job job;
  job.Release.Open();
  std::unique_ptr<ThreadAccessor> thread = Create(&RunJob, &job);
  for (const Operation& operation : Operations) {
    // Set again for each operation, since one setting covers one call.
    ThreadPoolTestingFailNextCall(bytes.data(), static_cast<uint32_t>(bytes.size()));
    try {
      operation.Call(*thread);
      ADD_FAILURE() << operation.Name << ": no error thrown";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0xAE0042u) << operation.Name;
      EXPECT_EQ(error.GetText(), u"Link lost.") << operation.Name;
      // The line of the original error shows that it is rethrown as reported, not rebuilt at the
      // calling operation.
      EXPECT_EQ(error.GetNode()->Line, reported.GetNode()->Line) << operation.Name;
      EXPECT_EQ(error.GetReason().GetCode(), 0x30005u) << operation.Name;
      EXPECT_EQ(error.GetReason().GetText(), u"cause") << operation.Name;
    }
  }
  thread->Wait();
}

TEST_P(PoolThread, AFailureWithoutAReadableErrorIsStillThrownAsCode7) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    uint32_t ReasonCode;
  };
  // Bytes that cannot be read leave the deserializer's own error as the reason. The empty error
  // reads well but holds nothing, so the reason is empty and its code is 0.
  const Case cases[] = {
      {"damaged bytes", {2, 0xFF, 0xFF}, Common::ErrorMalformedSerializedError},
      {"cut short", {1, 5, 0, 0}, Common::ErrorMalformedSerializedError},
      {"the empty error", {1}, 0},
  };
  Job job;
  job.Release.Open();
  std::unique_ptr<ThreadAccessor> thread = Create(&RunJob, &job);
  for (const Case& c : cases) {
    ThreadPoolTestingFailNextCall(c.Bytes.data(), static_cast<uint32_t>(c.Bytes.size()));
    try {
      thread->Wait(10000);
      ADD_FAILURE() << c.Name << ": no error thrown";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), Common::ErrorCannotCreateThread) << c.Name;
      EXPECT_STREQ(error.GetNode()->Function, "Wait") << c.Name;
      EXPECT_EQ(error.GetReason().GetCode(), c.ReasonCode) << c.Name;
    }
  }
  thread->Wait();
}

TEST_P(PoolThread, AThreadWaitingForItselfGetsThePoolLibrarysOwnError) {
  struct Context {
    // Opened only after Self is set; the new thread may run before Create has returned the handle
    // it is to wait on.
    Gate Known;
    ThreadAccessor* Self = nullptr;
    Common::Error Caught;
  } context;
  std::unique_ptr<ThreadAccessor> thread = Create(
      [](void* argument) -> uint32_t {
        auto& c = *static_cast<Context*>(argument);
        c.Known.WaitOpen();
        try {
          c.Self->Wait();
        } catch (const Common::Error& error) {
          // Copied out for the test to check, since the exception must not leave the thread's
          // entry. The test reads it only once its own wait has succeeded.
          c.Caught = error;
        }
        return 0;
      },
      &context);
  context.Self = thread.get();
  context.Known.Open();
  ASSERT_TRUE(thread->Wait(10000));
  const Common::Error& error = context.Caught;
  ASSERT_FALSE(error.IsEmpty());
  EXPECT_EQ(error.GetCode(), uint32_t{ThreadPoolErrorWaitForItself});
  EXPECT_EQ(error.GetText(), u"A thread cannot wait for its own end.");
  EXPECT_STREQ(error.GetNode()->Function, "ThreadPoolInfiniteWaitForThreadExit");
  // The module recorded in the error shows that it was raised inside the pool library and carried
  // across in serialized form.
  EXPECT_STREQ(error.GetNode()->Kind->GetAnsi(error.GetNode(), "$module"), "platform_thread_pool");
}

INSTANTIATE_TEST_SUITE_P(BothKinds, PoolThread, ::testing::ValuesIn(Kinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
