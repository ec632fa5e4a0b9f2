/*
 * Measures Common::Sleep against the steady clock: under repeated signals, for more than a second,
 * and for zero.
 */
#include "common/sleep.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> Interruptions{0};
void CountInterruption(int) { Interruptions.fetch_add(1); }

TEST(Sleep, LastsTheWholeTimeEvenWhenSignalsInterruptIt) {
  struct sigaction action {};
  action.sa_handler = &CountInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the sleep itself must go on
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previousMask;
  // A blocked signal would stay pending and never interrupt the sleep.
  pthread_sigmask(SIG_UNBLOCK, &usr1, &previousMask);

  Interruptions.store(0);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    // Up to 200 signals 10 ms apart span about two seconds, well past the 300 ms sleep; done ends
    // them sooner.
    for (int i = 0; i < 200 && !done.load(); ++i) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  Common::Sleep(300);
  const auto slept = std::chrono::steady_clock::now() - start;
  done.store(true);
  // Joined before the old action returns, since a late SIGUSR1 under the default action would end
  // the process.
  interrupter.join();

  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(300));
  EXPECT_LT(slept, std::chrono::seconds(3));
  // Without an interruption the measured time would prove nothing.
  EXPECT_GT(Interruptions.load(), 0);
}

TEST(Sleep, ASecondOrMoreIsSplitIntoSecondsAndMilliseconds) {
  const auto start = std::chrono::steady_clock::now();
  // Becomes 1 s and 10,000,000 ns. Unsplit, 1,010,000,000 ns is out of range for nanosleep, which
  // would fail at once.
  Common::Sleep(1010);
  const auto slept = std::chrono::steady_clock::now() - start;
  EXPECT_GE(slept, std::chrono::milliseconds(1010));
  EXPECT_LT(slept, std::chrono::seconds(3));
}

TEST(Sleep, ZeroReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  Common::Sleep(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
