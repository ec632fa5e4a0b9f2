/*
 * Exercises the thread pool through its public calls, from creation, waits and exit codes to error
 * reading, fork and process exit. Most tests pass a struct on their own stack to the job, wait for
 * the thread to end and then read what the job stored, so the wait is what orders those accesses.
 * A Gate holds a job back where a test needs it still running. Reuse of a system thread is seen by
 * comparing the pthread_self values that jobs record. A failed call reports the size of its error,
 * whose bytes a separate read must fetch before a later call replaces them.
 */
#include "testing/gate.h"
#include "thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t Normal = 2;

// Closes the handle without ending the thread. unique_ptr skips the deleter for null, so a refused
// creation needs no special case.
struct HandleCloser {
  void operator()(ThreadPoolThread* thread) const { ThreadPoolCloseThread(thread); }
};
using Handle = std::unique_ptr<ThreadPoolThread, HandleCloser>;

using Testing::Gate;

// The same cast as the cache's ToId, so an id reported by the pool can be compared with one
// recorded inside a job.
uint64_t Self() { return static_cast<uint64_t>(pthread_self()); }

// Records the system thread it ran on and returns the code it was given.
struct Job {
  uint32_t Code = 0;
  Gate* Release = nullptr;  // waited for first when set
  // Zero until the job has started; read it after a wait for the thread's end.
  uint64_t RanOn = 0;
};

uint32_t RunJob(void* argument) {
  Job& job = *static_cast<Job*>(argument);
  // Stored before the gate is waited for and before the return, so a finished wait for the thread
  // makes it visible to the test.
  job.RanOn = Self();
  if (job.Release) {
    job.Release->WaitOpen();
  }
  return job.Code;
}

// The wait is bounded, so a stuck thread fails the test instead of hanging it. errorSize starts at
// 1 because a zero afterwards then proves that the call wrote it. A failed ASSERT leaves this
// helper only; the calling test goes on.
void WaitForExit(ThreadPoolThread* thread) {
  uint32_t errorSize = 1;
  ASSERT_NE(ThreadPoolWaitForThreadExit(thread, 10000, &errorSize), 0);
  ASSERT_EQ(errorSize, 0u);
}

// Works without any delay because a worker puts itself back into the idle set before it announces
// the end of its job. The creation that follows the wait therefore finds it there.
TEST(ThreadPool, AThreadCreatedAfterAnotherEndedRunsOnItsSystemThread) {
  Job first{1};
  Handle one(ThreadPoolCreateThread(&RunJob, &first, Normal));
  ASSERT_TRUE(one);
  WaitForExit(one.get());

  Job second{2};
  // The first handle is still open here: reuse depends on the end of the thread, not on the
  // closing of its handle. It also covers the second creation call, which shares the same idle
  // threads.
  Handle two(ThreadPoolCreateImpersonatedThread(&RunJob, &second, Normal));
  ASSERT_TRUE(two);
  WaitForExit(two.get());

  EXPECT_EQ(second.RanOn, first.RanOn);
  // Each handle keeps its own id and exit code.
  uint32_t errorSize = 1;
  EXPECT_EQ(ThreadPoolGetThreadId(one.get(), &errorSize), first.RanOn);
  EXPECT_EQ(ThreadPoolGetExitCode(one.get(), &errorSize), 1u);
  EXPECT_EQ(ThreadPoolGetExitCode(two.get(), &errorSize), 2u);
  EXPECT_EQ(errorSize, 0u);
}

TEST(ThreadPool, ThreadsRunningAtOnceHaveSystemThreadsOfTheirOwn) {
  // More than the idle set holds, so some system threads leave afterwards.
  constexpr size_t Count = ThreadPoolIdleThreadLimit + 8;
  Gate release;
  // Sized up front, so the addresses given to the threads stay valid while the loop fills in the
  // rest.
  std::vector<Job> jobs(Count);
  std::vector<Handle> handles;
  for (size_t i = 0; i < Count; ++i) {
    jobs[i].Code = static_cast<uint32_t>(100 + i);
    // One closed gate holds all the jobs, so no system thread can become idle and be handed out
    // twice during the loop.
    jobs[i].Release = &release;
    handles.emplace_back(ThreadPoolCreateThread(&RunJob, &jobs[i], Normal));
    ASSERT_TRUE(handles.back());
  }
  std::set<uint64_t> ids;
  uint32_t errorSize = 1;
  for (const Handle& handle : handles) {
    ids.insert(ThreadPoolGetThreadId(handle.get(), &errorSize));
    // All bits set is the exit code of a thread that has not ended yet.
    EXPECT_EQ(ThreadPoolGetExitCode(handle.get(), &errorSize), 0xFFFFFFFFu);
  }
  // A set drops duplicates, so two jobs sharing a system thread would make it smaller than Count.
  EXPECT_EQ(ids.size(), Count);
  release.Open();
  for (size_t i = 0; i < Count; ++i) {
    WaitForExit(handles[i].get());
    // The codes start at 100 and differ per job, so a mixed-up handle shows: the job at index 3
    // must give 103.
    EXPECT_EQ(ThreadPoolGetExitCode(handles[i].get(), &errorSize), 100 + i);
    EXPECT_EQ(ThreadPoolGetThreadId(handles[i].get(), &errorSize), jobs[i].RanOn);
  }
}

TEST(ThreadPool, AClosedHandleLeavesItsThreadRunning) {
  Gate release;
  // With the handle closed there is nothing left to wait on, so the job reports its end through
  // this second gate.
  Gate ended;
  struct Context {
    Gate* Release;
    Gate* Ended;
  } context{&release, &ended};
  Handle handle(ThreadPoolCreateThread(
      [](void* argument) -> uint32_t {
        auto& c = *static_cast<Context*>(argument);
        c.Release->WaitOpen();
        c.Ended->Open();
        return 0;
      },
      &context, Normal));
  ASSERT_TRUE(handle);
  // Closed while the job is still held at the gate, so the thread is certain to be running at that
  // moment.
  handle.reset();
  release.Open();
  EXPECT_TRUE(ended.WaitOpen());
}

TEST(ThreadPool, CreationIsRefusedForANullEntryAnUnknownLevelOrWhenATestSaysSo) {
  Job job;
  EXPECT_EQ(ThreadPoolCreateThread(nullptr, &job, Normal), nullptr);
  // One above the highest level is refused; the highest itself is accepted further down, which
  // pins both sides of the limit.
  EXPECT_EQ(ThreadPoolCreateThread(&RunJob, &job, ThreadPoolHighestLevel + 1), nullptr);

  // Both kinds of creation count towards the two failures, and the third creation succeeds again.
  ThreadPoolTestingFailCreations(2);
  EXPECT_EQ(ThreadPoolCreateThread(&RunJob, &job, Normal), nullptr);
  EXPECT_EQ(ThreadPoolCreateImpersonatedThread(&RunJob, &job, Normal), nullptr);
  Handle handle(ThreadPoolCreateThread(&RunJob, &job, ThreadPoolHighestLevel));
  ASSERT_TRUE(handle);
  WaitForExit(handle.get());
  uint32_t errorSize = 1;
  EXPECT_EQ(ThreadPoolGetPriority(handle.get(), &errorSize), uint32_t{ThreadPoolHighestLevel});
}

// Fetches the error of the given handle, null included, into a buffer of exactly the reported
// size. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> ReadError(ThreadPoolThread* thread, uint32_t size) {
  std::vector<uint8_t> bytes(size);
  EXPECT_NE(ThreadPoolReadError(thread, bytes.data(), size), 0);
  return bytes;
}

// Reads up to the first zero byte, so the position must lie inside the buffer with a terminator
// after it. Callers check the size first.
std::string TextAt(const std::vector<uint8_t>& bytes, size_t position) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + position));
}

TEST(ThreadPool, ANullHandleFailsEveryCallWithASerializedError) {
  uint32_t errorSize = 0;
  EXPECT_EQ(ThreadPoolGetThreadId(nullptr, &errorSize), 0u);
  // Stops here if the buffer is too short for the fixed positions read below, the last of which is
  // 13.
  ASSERT_GT(errorSize, 13u);
  const std::vector<uint8_t> bytes = ReadError(nullptr, errorSize);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(std::memcmp(&bytes[1], "\x01\x00\xE0\x07", 4), 0);
  EXPECT_EQ(TextAt(bytes, 13), "The thread handle is not valid.");
  // The message has 31 characters and a terminator, so what follows it starts at 13 + 32 = 45.
  const std::string tail(bytes.begin() + 13 + 32, bytes.end());
  // The explicit length keeps the zero bytes inside the literal; without it the string would end
  // after "$module". Searching the tail leaves the order of the fields open.
  EXPECT_NE(tail.find(std::string("$module\0Aplatform_thread_pool\0", 30)), std::string::npos);
  EXPECT_NE(tail.find(std::string("$func\0AThreadPoolGetThreadId\0", 29)), std::string::npos);

  EXPECT_EQ(ThreadPoolWaitForThreadExit(nullptr, 0, &errorSize), 0);
  EXPECT_GT(errorSize, 0u);
  ThreadPoolInfiniteWaitForThreadExit(nullptr, &errorSize);
  EXPECT_GT(errorSize, 0u);
  EXPECT_EQ(ThreadPoolGetExitCode(nullptr, &errorSize), 0xFFFFFFFFu);
  EXPECT_GT(errorSize, 0u);
  EXPECT_EQ(ThreadPoolGetPriority(nullptr, nullptr), 0u);  // no size pointer: allowed
}

TEST(ThreadPool, AnErrorIsReadOnlyForItsHandleWithRoomForItAndUntilTheNextCall) {
  Job job;
  Handle handle(ThreadPoolCreateThread(&RunJob, &job, Normal));
  ASSERT_TRUE(handle);
  uint32_t errorSize = 0;
  // Leaves an error that belongs to the null handle, which the reads below then ask for in wrong
  // and right ways.
  ThreadPoolGetPriority(nullptr, &errorSize);
  ASSERT_GT(errorSize, 0u);
  std::vector<uint8_t> buffer(errorSize);
  EXPECT_EQ(ThreadPoolReadError(handle.get(), buffer.data(), errorSize), 0);
  // One byte too few is refused outright rather than filled in part.
  EXPECT_EQ(ThreadPoolReadError(nullptr, buffer.data(), errorSize - 1), 0);
  EXPECT_EQ(ThreadPoolReadError(nullptr, nullptr, errorSize), 0);
  // Succeeds after three refusals, so a refused read does not discard the error.
  EXPECT_NE(ThreadPoolReadError(nullptr, buffer.data(), errorSize), 0);

  WaitForExit(handle.get());  // a call that succeeds
  EXPECT_EQ(ThreadPoolReadError(nullptr, buffer.data(), errorSize), 0);
}

TEST(ThreadPool, AThreadThatWaitsWithoutLimitForItselfFailsAtOnce) {
  struct Context {
    // The job may start before the creation has returned the handle. The gate makes it wait until
    // Thread has been stored.
    Gate HandleKnown;
    ThreadPoolThread* Thread = nullptr;
    uint32_t ErrorSize = 0;
    std::vector<uint8_t> Error;
    int TimedWaitResult = -1;
  } context;
  Handle handle(ThreadPoolCreateThread(
      [](void* argument) -> uint32_t {
        auto& c = *static_cast<Context*>(argument);
        c.HandleKnown.WaitOpen();
        ThreadPoolInfiniteWaitForThreadExit(c.Thread, &c.ErrorSize);
        c.Error.resize(c.ErrorSize);
        // Fetched inside the job, before the timed wait below replaces the error.
        ThreadPoolReadError(c.Thread, c.Error.data(), c.ErrorSize);
        uint32_t timedSize = 1;
        c.TimedWaitResult = ThreadPoolWaitForThreadExit(c.Thread, 1, &timedSize);
        // Becomes the exit code, so the check for 0 after the wait also shows that the timed wait
        // ran out without an error.
        return timedSize;
      },
      &context, Normal));
  ASSERT_TRUE(handle);
  context.Thread = handle.get();
  context.HandleKnown.Open();
  WaitForExit(handle.get());

  ASSERT_GT(context.ErrorSize, 13u);
  EXPECT_EQ(std::memcmp(&context.Error[1], "\x02\x00\xE0\x07", 4), 0);
  EXPECT_EQ(TextAt(context.Error, 13), "A thread cannot wait for its own end.");
  EXPECT_EQ(context.TimedWaitResult, 0);  // a bounded wait just runs out
  uint32_t errorSize = 1;
  EXPECT_EQ(ThreadPoolGetExitCode(handle.get(), &errorSize), 0u);
  // Once it has ended, a wait from anyone returns at once.
  ThreadPoolInfiniteWaitForThreadExit(handle.get(), &errorSize);
  EXPECT_EQ(errorSize, 0u);
}

TEST(ThreadPool, AnInjectedFailureIsReportedOnceWithTheGivenBytes) {
  const uint8_t garbage[] = {9, 8, 7};
  // Set before the creation, yet the creation succeeds: the failure is kept for the wait that
  // follows.
  ThreadPoolTestingFailNextCall(garbage, sizeof garbage);
  Job job;
  Handle handle(ThreadPoolCreateThread(&RunJob, &job, Normal));
  ASSERT_TRUE(handle);
  uint32_t errorSize = 0;
  EXPECT_EQ(ThreadPoolWaitForThreadExit(handle.get(), 10000, &errorSize), 0);
  ASSERT_EQ(errorSize, sizeof garbage);
  // The bytes come back unchanged although they are no serialized error, so a caller can be tested
  // against malformed ones.
  EXPECT_EQ(ReadError(handle.get(), errorSize), std::vector<uint8_t>(garbage, garbage + 3));
  // The same wait now works, which shows that the failure was used up.
  WaitForExit(handle.get());

  ThreadPoolTestingFailNextCall(garbage, sizeof garbage);
  ThreadPoolTestingFailNextCall(nullptr, 0);  // withdrawn
  WaitForExit(handle.get());
}

TEST(ThreadPool, EveryThreadStartsWithEverySignalBlocked) {
  struct Probe {
    // Makes the first job leave a signal unblocked on its system thread, for the second job to
    // trip over if the mask were not set anew.
    bool Unblock;
    bool AllBlocked = false;
    uint64_t RanOn = 0;
  };
  auto probe = [](void* argument) -> uint32_t {
    auto& p = *static_cast<Probe*>(argument);
    p.RanOn = Self();
    sigset_t mask;
    // With a null set the first argument is ignored, and the call just reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // A sample that includes a real-time signal. SIGKILL and SIGSTOP are left out of it because
    // the system does not let them be blocked.
    p.AllBlocked = sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) &&
                   sigismember(&mask, SIGUSR1) && sigismember(&mask, SIGPIPE) &&
                   sigismember(&mask, SIGRTMIN);
    if (p.Unblock) {
      sigset_t some;
      sigemptyset(&some);
      sigaddset(&some, SIGUSR1);
      pthread_sigmask(SIG_UNBLOCK, &some, nullptr);
    }
    return 0;
  };
  Probe first{true};
  Handle one(ThreadPoolCreateThread(probe, &first, Normal));
  ASSERT_TRUE(one);
  WaitForExit(one.get());
  Probe second{false};
  Handle two(ThreadPoolCreateThread(probe, &second, Normal));
  ASSERT_TRUE(two);
  WaitForExit(two.get());

  EXPECT_TRUE(first.AllBlocked);
  // Without this match the second job might have had a fresh thread, and its mask would show
  // nothing about the reset.
  EXPECT_EQ(second.RanOn, first.RanOn);  // the one that unblocked a signal before it
  EXPECT_TRUE(second.AllBlocked);
}

}  // namespace

namespace {

// The thread sanitizer stops a child of a threaded process that starts
// threads, which is what this test does on purpose.
#if defined(__SANITIZE_THREAD__)
constexpr bool ForkChildrenMayStartThreads = false;
#else
constexpr bool ForkChildrenMayStartThreads = true;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool LeakCheckerRunsAtExit = true;
#else
constexpr bool LeakCheckerRunsAtExit = false;
#endif

TEST(ThreadPool, AForkedChildRunsThreadsOfItsOwnAndExits) {
  if (!ForkChildrenMayStartThreads) {
    GTEST_SKIP() << "not under the thread sanitizer";
  }
  // Leaves an idle system thread, which the child does not inherit.
  Job before{1};
  Handle parentThread(ThreadPoolCreateThread(&RunJob, &before, Normal));
  ASSERT_TRUE(parentThread);
  WaitForExit(parentThread.get());

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child reports through its exit status, since a failed expectation there would stay in its
  // own copy of the test state.
  if (child == 0) {
    Job job{7};
    // A plain pointer, closed by hand: exit does not run the destructors of local objects.
    ThreadPoolThread* thread = ThreadPoolCreateThread(&RunJob, &job, Normal);
    uint32_t errorSize = 0;
    // Given to the parent's idle thread, which does not exist here, it would
    // never run.
    const bool ran = thread && ThreadPoolWaitForThreadExit(thread, 5000, &errorSize) != 0 &&
                     ThreadPoolGetExitCode(thread, &errorSize) == 7;
    ThreadPoolCloseThread(thread);
    // exit, not _exit: unloading must not wait for the parent's threads. The
    // leak checker, though, would count what those threads held as lost.
    if (LeakCheckerRunsAtExit) {
      _exit(ran ? 0 : 1);
    }
    exit(ran ? 0 : 1);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t done = 0;
  // waitpid with WNOHANG returns 0 while the child runs. Polling every 5 ms for up to 20 s turns a
  // child that hangs into a failure instead of a stuck test run.
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    // Collects the killed child so that it does not remain as a zombie.
    waitpid(child, &status, 0);
    FAIL() << "the child did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The parent's idle thread is still there for it.
  Job after{2};
  Handle again(ThreadPoolCreateThread(&RunJob, &after, Normal));
  ASSERT_TRUE(again);
  WaitForExit(again.get());
  // The fork handlers release the lock in the parent and leave its idle set alone, so the same
  // system thread serves again.
  EXPECT_EQ(after.RanOn, before.RanOn);
}

}  // namespace

namespace {

// Leaves one thread running and one system thread idle, and exits.
void ExitWithAThreadStillRunning() {
  // Never destroyed: the running thread waits on them until the bound.
  static Gate* never = new Gate;
  static Job* blocked = new Job{0, never};
  static ThreadPoolThread* running = ThreadPoolCreateThread(&RunJob, blocked, Normal);
  Job idle;
  Handle finished(ThreadPoolCreateThread(&RunJob, &idle, Normal));
  // Once this returns, the system thread is back in the idle set, so exit meets one idle and one
  // busy thread.
  ThreadPoolWaitForThreadExit(finished.get(), 10000, nullptr);
  // Needed before exit, which would skip the destructor of this local handle.
  finished.reset();
  exit(running ? 3 : 1);
}

// EXPECT_EXIT runs the function in a child process, and code 3 shows that the blocked thread was
// really created. At exit the cache joins its idle thread and detaches the busy one, so the
// process ends without the gate ever opening.
TEST(ThreadPool, ExitDoesNotWaitForAThreadThatStillRuns) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(ExitWithAThreadStillRunning(), ::testing::ExitedWithCode(3), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
