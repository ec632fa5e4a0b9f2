/*
 * Checks Common::Semaphore at its count limits, across threads and under signals. Failing calls
 * run through ErrorThrownBy, and the caught error is followed down to the errno in its reason.
 * Blocking is shown in steps: a BoundedThread calls Wait, the test sleeps for SettleTime and finds
 * it unfinished, then posts and expects it to finish within five seconds.
 */
#include "common/semaphore.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "testing/lock_test_support.h"

namespace {

using namespace std::chrono_literals;
using LockTesting::BoundedThread;

// Time for another thread to reach its blocking call. If it is too short, a check that the thread
// is still waiting passes without the wait having begun.
constexpr auto SettleTime = 50ms;

// Runs action and answers the Common::Error it throws, if any.
std::optional<Common::Error> ErrorThrownBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const Common::Error& error) {
    return error;
  }
  return std::nullopt;
}

TEST(Semaphore, FailuresThrowTheirCodeWithTheErrnoReasonAndLocation) {
  struct Case {
    const char* name;
    std::function<void()> action;
    uint32_t code;
    const char* function;
    int errnoValue;
  };
  const Case cases[] = {
      {"count above the maximum",
       [] { Common::Semaphore semaphore(static_cast<uint32_t>(SEM_VALUE_MAX) + 1); },
       Common::ErrorSemaphoreCreate, "Semaphore", EINVAL},
      {"signal at the maximum",
       [] {
         // The count starts at its largest value, so a single post overflows it.
         Common::Semaphore semaphore(SEM_VALUE_MAX);
         semaphore.Signal();
       },
       Common::ErrorSemaphoreSignal, "Signal", EOVERFLOW},
      {"signal n reaching past the maximum",
       [] {
         // One below the maximum: the first post of Signal(2) succeeds and the second fails with
         // EOVERFLOW, which shows that the batch loop checks its later posts too.
         Common::Semaphore semaphore(SEM_VALUE_MAX - 1);
         semaphore.Signal(2);
       },
       Common::ErrorSemaphoreSignal, "Signal", EOVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Common::Error> error = ErrorThrownBy(c.action);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->GetCode(), c.code);
    EXPECT_EQ(Common::HighWord(error->GetCode()), 0u) << "facility 0";
    ASSERT_NE(error->GetNode(), nullptr);
    EXPECT_EQ(error->GetNode()->Text, 0u) << "no text";
    EXPECT_STREQ(error->GetNode()->Function, c.function);
    const Common::Error reason = error->GetReason();
    EXPECT_EQ(reason.GetCode(), Common::ErrnoErrorCode);
    ASSERT_NE(reason.GetNode(), nullptr);
    // In an errno reason the BlockSize field carries the errno value itself, EINVAL for the first
    // case.
    EXPECT_EQ(reason.GetNode()->BlockSize, static_cast<uint32_t>(c.errnoValue));
  }
}

TEST(Semaphore, InitialCountIsTakenWithoutWaiting) {
  Common::Semaphore semaphore(2);
  semaphore.Wait();
  semaphore.Wait();
  // The two waits above used up the count of 2, so this third one must block until the Signal
  // below.
  BoundedThread third([&] { semaphore.Wait(); });
  std::this_thread::sleep_for(SettleTime);
  EXPECT_FALSE(third.IsFinished());
  semaphore.Signal();
  EXPECT_TRUE(third.FinishesWithin(5s));
}

TEST(Semaphore, CountsEverySignalAcrossThreads) {
  constexpr int Consumers = 4;
  constexpr int PerConsumer = 250;
  Common::Semaphore semaphore(0);
  std::atomic<int> taken{0};
  std::vector<std::unique_ptr<BoundedThread>> consumers;
  for (int i = 0; i < Consumers; ++i) {
    consumers.push_back(std::make_unique<BoundedThread>([&] {
      for (int j = 0; j < PerConsumer; ++j) {
        semaphore.Wait();
        ++taken;
      }
    }));
  }
  // Half one by one, half in batches.
  for (int i = 0; i < Consumers * PerConsumer / 2; ++i) {
    semaphore.Signal();
  }
  // The step equals the batch size: 500 posts in 50 calls of 10. With the 500 single posts they
  // match the 4 * 250 = 1000 waits exactly, so one lost post would leave a consumer blocked.
  for (int i = 0; i < Consumers * PerConsumer / 2; i += 10) {
    semaphore.Signal(10);
  }
  for (auto& consumer : consumers) {
    EXPECT_TRUE(consumer->FinishesWithin(5s));
  }
  EXPECT_EQ(taken, Consumers * PerConsumer);
}

TEST(Semaphore, SignalZeroAddsNothing) {
  Common::Semaphore semaphore(0);
  semaphore.Signal(0);
  BoundedThread waiter([&] { semaphore.Wait(); });
  std::this_thread::sleep_for(SettleTime);
  EXPECT_FALSE(waiter.IsFinished());
  semaphore.Signal();
  EXPECT_TRUE(waiter.FinishesWithin(5s));
}

void IgnoreSignal(int) {}

// A signal handler installed without SA_RESTART makes a blocked sem_wait fail
// with EINTR; the wait must go on instead of throwing or returning.
TEST(Semaphore, WaitInterruptedBySignalHandlersGoesOnWaiting) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  Common::Semaphore semaphore(0);
  std::atomic<bool> threw{false};
  std::atomic<pthread_t> waiterHandle{};
  std::atomic<bool> started{false};
  {
    BoundedThread waiter([&] {
      // Stored before started is set, so whoever sees started as true also has a valid handle for
      // pthread_kill.
      waiterHandle = pthread_self();
      started = true;
      try {
        semaphore.Wait();
      } catch (const Common::Error&) {
        threw = true;
      }
    });
    for (int i = 0; i < 5000 && !started; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    if (!started) {
      ADD_FAILURE() << "the waiting thread did not start";
      semaphore.Signal();  // so that it can finish should it start after all
      return;
    }
    // Repeated because the first signal may come before the thread is inside sem_wait, and because
    // the wait has to resume after more than one interruption.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(10ms);
      pthread_kill(waiterHandle, SIGUSR1);
    }
    std::this_thread::sleep_for(SettleTime);
    EXPECT_FALSE(waiter.IsFinished()) << "an interrupted wait must not return";
    semaphore.Signal();
    EXPECT_TRUE(waiter.FinishesWithin(5s));
  }
  EXPECT_FALSE(threw);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
