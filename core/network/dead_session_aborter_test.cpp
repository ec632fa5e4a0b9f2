#include "network/dead_session_aborter.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/event.h"
#include "network/dead_session_aborter_testing.h"
#include "network/session.h"
#include "testing/gate.h"
#include "testing/pipe_test_support.h"
#include "thread_pool.h"

namespace {

using Network::Session;
using Network::SessionChecker;
using Network::Testing::SetDeadSessionAborterClock;
using Network::Testing::SetDeadSessionAborterWaitObserver;
using Network::Testing::WakeDeadSessionAborter;
using Strings = std::vector<std::string>;

constexpr uint32_t Unlimited = Common::Event::Infinite;
// Long enough that no real wait of a worker runs out during a test: the
// worker waits on the real clock for distances of the fake one, and passes
// happen only when a test asks for them.
constexpr uint32_t Period = 60000;
constexpr int64_t Start = 1000000;

std::atomic<int64_t> FakeNow{Start};
int64_t ReadFakeClock() { return FakeNow.load(); }

// The waits that workers chose, in order: each one ends a pass.
std::mutex WaitsLock;
std::condition_variable WaitsChanged;
std::deque<uint32_t> Waits;  // guarded by WaitsLock

void RecordWait(uint32_t milliseconds) {
  std::lock_guard guard(WaitsLock);
  Waits.push_back(milliseconds);
  WaitsChanged.notify_all();
}

// The wait chosen after the next pass; none when no pass ends in time.
std::optional<uint32_t> NextWait() {
  std::unique_lock lock(WaitsLock);
  if (!WaitsChanged.wait_for(lock, Testing::WaitBound, [] { return !Waits.empty(); })) {
    return std::nullopt;
  }
  const uint32_t wait = Waits.front();
  Waits.pop_front();
  return wait;
}

// A session that answers keep-alives as told and logs what it is asked.
class FakeSession final : public Session {
 public:
  explicit FakeSession(bool alive = true) : Alive(alive) {}

  // Runs inside Close, after it was logged.
  std::function<void()> OnClose;

  Strings Calls() {
    std::lock_guard guard(Lock);
    return Log;
  }

  std::unique_ptr<Network::StreamSocket> OpenChannel(const void*, size_t, bool) override {
    return nullptr;
  }
  void AddOnEmptyCallback(OnEmptyCallback*) override {}
  void RemoveOnEmptyCallback(OnEmptyCallback*) override {}
  void Interrupt() override { Record("Interrupt"); }
  void Close() override {
    Record("Close");
    if (OnClose) {
      OnClose();
    }
  }
  bool SendKeepAlive() override {
    Record("SendKeepAlive");
    return Alive;
  }
  Session* GetSelf() override { return this; }

 private:
  void Record(std::string call) {
    std::lock_guard guard(Lock);
    Log.push_back(std::move(call));
  }

  const bool Alive;
  std::mutex Lock;
  Strings Log;  // guarded by Lock
};

// Destroys aborter on a thread of its own; false when that does not end in
// time (the thread is then left to finish).
bool DestroyWithinBound(std::shared_ptr<SessionChecker> aborter) {
  auto done = std::make_shared<Testing::Gate>();
  std::thread destroyer([aborter = std::move(aborter), done]() mutable {
    aborter.reset();
    done->Open();
  });
  if (!done->WaitOpen()) {
    destroyer.detach();
    return false;
  }
  destroyer.join();
  return true;
}

// An aborter on the fake clock, whose passes the test makes one at a time.
class DeadSessionAborter : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeNow = Start;
    {
      std::lock_guard guard(WaitsLock);
      Waits.clear();
    }
    SetDeadSessionAborterClock(&ReadFakeClock);
    SetDeadSessionAborterWaitObserver(&RecordWait);
    Aborter = CreateDeadSessionAborter();
    ASSERT_EQ(NextWait(), Unlimited);  // the worker waits for its first registration
  }

  void TearDown() override {
    if (Aborter) {
      EXPECT_TRUE(DestroyWithinBound(std::move(Aborter)));
    }
    SetDeadSessionAborterWaitObserver(nullptr);
    SetDeadSessionAborterClock(nullptr);
  }

  // Registers at the fake clock's time; answers the wait after the pass that
  // the registration starts.
  std::optional<uint32_t> Register(uint64_t key, const std::shared_ptr<FakeSession>& session,
                                   uint32_t period) {
    Aborter->Register(key, session, period);
    return NextWait();
  }

  // Moves the fake clock to elapsed after Start and has the worker make a
  // pass; answers the wait it chose after it.
  std::optional<uint32_t> PassAt(int64_t elapsed) {
    // A short wait of the worker may run out in real time and make passes of
    // its own at the old time; their waits are not this pass's answer.
    {
      std::lock_guard guard(WaitsLock);
      Waits.clear();
    }
    FakeNow = Start + elapsed;
    WakeDeadSessionAborter(*Aborter);
    return NextWait();
  }

  std::shared_ptr<SessionChecker> Aborter;
};

TEST_F(DeadSessionAborter, FirstKeepAliveComesOnePeriodAfterRegistration) {
  auto session = std::make_shared<FakeSession>();
  EXPECT_EQ(Register(1, session, Period), Period);
  EXPECT_EQ(PassAt(Period - 1), 1u);
  EXPECT_EQ(session->Calls(), Strings{});
  EXPECT_EQ(PassAt(Period), Period);
  EXPECT_EQ(session->Calls(), Strings{"SendKeepAlive"});
}

TEST_F(DeadSessionAborter, AKeyOrAPeriodOf0IsIgnored) {
  auto session = std::make_shared<FakeSession>();
  Aborter->Register(0, session, Period);
  Aborter->Register(2, session, 0);
  EXPECT_EQ(PassAt(0), Unlimited);
  EXPECT_EQ(PassAt(10 * int64_t{Period}), Unlimited);
  EXPECT_EQ(session->Calls(), Strings{});
}

TEST_F(DeadSessionAborter, AFailedKeepAliveClosesThenInterruptsWhileABusySessionIsLeftAlone) {
  auto dead = std::make_shared<FakeSession>(false);
  auto busy = std::make_shared<FakeSession>(true);
  // Like a real session, the dead one unregisters on its receive thread
  // while its Close waits for that thread: the worker must not hold the
  // aborter's lock then.
  SessionChecker& checker = *Aborter;
  std::thread receiveThread;
  Testing::Gate unregistered;
  bool unregisteredInTime = false;
  dead->OnClose = [&] {
    receiveThread = std::thread([&] {
      checker.Unregister(1);
      unregistered.Open();
    });
    unregisteredInTime = unregistered.WaitOpen();
  };
  EXPECT_EQ(Register(1, dead, Period), Period);
  EXPECT_EQ(Register(2, busy, Period), Period);

  EXPECT_EQ(PassAt(Period), Period);
  receiveThread.join();
  EXPECT_TRUE(unregisteredInTime);
  EXPECT_EQ(dead->Calls(), (Strings{"SendKeepAlive", "Close", "Interrupt"}));
  EXPECT_EQ(busy->Calls(), Strings{"SendKeepAlive"});

  EXPECT_EQ(PassAt(2 * int64_t{Period}), Period);
  EXPECT_EQ(dead->Calls(), (Strings{"SendKeepAlive", "Close", "Interrupt"}));
  EXPECT_EQ(busy->Calls(), (Strings{"SendKeepAlive", "SendKeepAlive"}));
}

TEST_F(DeadSessionAborter, ALateWorkerSendsOneKeepAlivePerSessionAndSchedulesAhead) {
  // Periods long enough that no real-time wait of the worker runs out while
  // the test makes its passes.
  constexpr uint32_t Short = 10000;
  auto everyTenSeconds = std::make_shared<FakeSession>();
  auto everyMinute = std::make_shared<FakeSession>();
  EXPECT_EQ(Register(1, everyTenSeconds, Short), Short);
  EXPECT_EQ(Register(2, everyMinute, Period), Short);

  // Far more missed periods than a loop over them could catch up with. Each
  // deadline moves to the first of its period's steps after the late pass:
  // 7376 ms and 37376 ms later.
  constexpr int64_t Stall = int64_t{1} << 50;
  EXPECT_EQ(PassAt(Stall), 7376u);
  EXPECT_EQ(everyTenSeconds->Calls(), Strings{"SendKeepAlive"});
  EXPECT_EQ(everyMinute->Calls(), Strings{"SendKeepAlive"});

  EXPECT_EQ(PassAt(Stall + 7375), 1u);
  EXPECT_EQ(everyTenSeconds->Calls(), Strings{"SendKeepAlive"});
  EXPECT_EQ(PassAt(Stall + 7376), Short);
  EXPECT_EQ(everyTenSeconds->Calls(), (Strings{"SendKeepAlive", "SendKeepAlive"}));
  EXPECT_EQ(everyMinute->Calls(), Strings{"SendKeepAlive"});
}

TEST_F(DeadSessionAborter, TheLongestPeriodIsNoUnlimitedWaitAndWithoutSessionsTheWaitIsUnlimited) {
  auto session = std::make_shared<FakeSession>();
  EXPECT_EQ(Register(1, session, 0xFFFFFFFF), 0xFFFFFFFEu);
  EXPECT_EQ(PassAt(0xFFFFFFFE), 1u);
  EXPECT_EQ(session->Calls(), Strings{});

  Aborter->Unregister(1);
  EXPECT_EQ(PassAt(int64_t{0xFFFFFFFF}), Unlimited);
  EXPECT_EQ(session->Calls(), Strings{});
}

TEST_F(DeadSessionAborter, RegisteringAKeyAgainReplacesItsEntry) {
  auto first = std::make_shared<FakeSession>();
  auto second = std::make_shared<FakeSession>();
  EXPECT_EQ(Register(1, first, Period), Period);
  FakeNow = Start + Period / 2;
  EXPECT_EQ(Register(1, second, Period), Period);

  EXPECT_EQ(PassAt(Period), Period / 2);
  EXPECT_EQ(PassAt(Period + Period / 2), Period);
  EXPECT_EQ(first->Calls(), Strings{});
  EXPECT_EQ(second->Calls(), Strings{"SendKeepAlive"});
}

TEST_F(DeadSessionAborter, DestroyingItWithSessionsDueSendsNoMoreKeepAlives) {
  auto first = std::make_shared<FakeSession>(false);
  auto second = std::make_shared<FakeSession>();
  EXPECT_EQ(Register(1, first, Period), Period);
  EXPECT_EQ(Register(2, second, Period), Period);
  FakeNow = Start + 2 * int64_t{Period};  // both due; the worker sleeps on

  EXPECT_TRUE(DestroyWithinBound(std::move(Aborter)));
  EXPECT_EQ(first->Calls(), Strings{});
  EXPECT_EQ(second->Calls(), Strings{});
}

TEST_F(DeadSessionAborter, ASessionThatTheWorkerClosesMayDropTheLastReference) {
  auto dead = std::make_shared<FakeSession>(false);
  auto next = std::make_shared<FakeSession>();
  SessionChecker& checker = *Aborter;
  EXPECT_EQ(Register(1, dead, Period), Period);
  EXPECT_EQ(Register(2, next, Period), Period);
  // As a real session does in Close: it unregisters and lets go of its
  // checker, here the last reference, so the aborter goes on its own worker,
  // which must not wait for itself.
  NetworkTesting::ErrorTraceLog traced;
  Testing::Gate closed;
  dead->OnClose = [&checker, &closed, aborter = std::move(Aborter)]() mutable {
    checker.Unregister(1);
    aborter.reset();
    closed.Open();
  };

  FakeNow = Start + Period;
  WakeDeadSessionAborter(checker);
  ASSERT_TRUE(closed.WaitOpen());
  // The worker, stopped now, probes no other session of its pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(next->Calls(), Strings{});
  EXPECT_EQ(dead->Calls(), (Strings{"SendKeepAlive", "Close", "Interrupt"}));
  EXPECT_EQ(traced.Codes(), std::vector<uint32_t>{});
}

TEST(DeadSessionAborterStart, AFailedThreadCreationPropagatesItsError) {
  ThreadPoolTestingFailCreations(1);
  try {
    CreateDeadSessionAborter();
    ADD_FAILURE() << "no error thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Common::ErrorCannotCreateThread);
  }
  // What the aborter had made is gone: the sanitized build's leak check
  // sees it otherwise.
}

TEST(DeadSessionAborterClock, DeadlinesFollowTheMonotonicClockNotTheWallClock) {
  // Answers the clock in effect, the default one, and leaves it in place.
  const Network::Testing::AborterClock clock = SetDeadSessionAborterClock(nullptr);
  auto monotonic = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
  };
  const int64_t before = monotonic();
  const int64_t reading = clock();
  const int64_t after = monotonic();
  EXPECT_GE(reading, before);
  EXPECT_LE(reading, after);
}

}  // namespace
