// Change notification of POSIX directories, checked against its documented
// behaviour only: one-shot reports of a change of the directory's
// modification time, re-arming, directories that appear, the owner going
// away during its callback, and turning the report off. The polls are made
// fast and watched through the poll's stat; every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/error_codes.h"
#include "file/posix_dir.h"
#include "testing/dir_watch_doubles.h"
#include "testing/gate.h"
#include "testing/posix_dir_at.h"
#include "testing/temp_dir.h"
#include "unix/dir_watch_testing.h"

namespace {

using FileTesting::MakeRecorder;
using FileTesting::Narrow;
using FileTesting::PosixDirAt;
using FileTesting::RecorderRef;
using FileTesting::SetModificationTime;
using FileTesting::Soil;
using FileTesting::StatLog;

// Waits until path has been polled count more times than now.
bool WaitForMorePolls(const std::string& path, int count) {
  return StatLog::Get().WaitForPolls(path, StatLog::Get().Count(path) + count);
}

class DirNotificationContract : public ::testing::Test {
 protected:
  void SetUp() override {
    StatLog::Get().Reset();
    FileTesting::SetDirWatchStat(&StatLog::Stat);
    FileTesting::SetDirWatchTimings(5, 20);
    ASSERT_EQ(mkdir(Watched.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(TickerPath.c_str(), 0755), 0);
    SetModificationTime(Watched, 0);
  }
  void TearDown() override {
    // A poll still held lets go, so that no test leaves the thread waiting.
    StatLog::Get().LetGo();
    Ticker.reset();
    FileTesting::SetDirWatchStat(nullptr);
    FileTesting::SetDirWatchTimings(100, 1000);
  }

  // Arms a second directory that never changes and waits until the polling
  // thread has gone round it a few times, long enough for any report that
  // was due to have been made.
  void LetThePollerGoRound() {
    if (!Ticker) {
      Ticker = PosixDirAt(TickerPath);
      Ticker->EnableNotification(TickerRecorder.get());
      ASSERT_FALSE(Ticker->HasError());
    }
    ASSERT_TRUE(WaitForMorePolls(TickerPath, 4));
  }

  Testing::TempDir Temp;
  const std::string Watched = Temp / "watched";
  const std::string TickerPath = Temp / "ticker";
  RecorderRef TickerRecorder = MakeRecorder();
  std::unique_ptr<posix_dir> Ticker;
};

TEST_F(DirNotificationContract, NothingIsReportedWithoutAChange) {
  RecorderRef recorder = MakeRecorder();
  std::unique_ptr<posix_dir> watched = PosixDirAt(Watched);
  Soil(*watched);
  watched->EnableNotification(recorder.get());
  EXPECT_FALSE(watched->HasError());
  ASSERT_TRUE(WaitForMorePolls(Watched, 6));
  EXPECT_EQ(recorder->CallCount(), 0u);
}

TEST_F(DirNotificationContract, AChangeIsReportedOnceAndNotAgainBeforeRearming) {
  RecorderRef recorder = MakeRecorder();
  std::unique_ptr<posix_dir> watched = PosixDirAt(Watched);
  std::atomic<bool> signalsBlocked{false};
  std::atomic<bool> temporary{false};
  recorder->SetAction([&](i_dir* directory) {
    temporary = directory != watched.get();
    sigset_t blocked;
    sigemptyset(&blocked);
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    bool all = true;
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGCHLD}) {
      all = all && sigismember(&blocked, signal) == 1;
    }
    signalsBlocked = all;
  });
  const int seen = StatLog::Get().Count(Watched);
  watched->EnableNotification(recorder.get());
  ASSERT_TRUE(StatLog::Get().WaitForPolls(Watched, seen + 1));  // the baseline

  FileTesting::WriteWhole(Watched + "/entry", "");
  ASSERT_TRUE(recorder->WaitForCalls(1));
  EXPECT_EQ(recorder->CalledPaths(), std::vector<std::string>{Watched + "/"});
  EXPECT_TRUE(temporary) << "the callback got the owner, not a directory of the same path";
  EXPECT_TRUE(signalsBlocked) << "the polling thread takes signals";

  // A second change before re-arming gives nothing.
  SetModificationTime(Watched, 100);
  LetThePollerGoRound();
  EXPECT_EQ(recorder->CallCount(), 1u);

  // Re-arming measures against the time seen when the report was made, so
  // the change made meanwhile is reported now. It leaves the error alone.
  Soil(*watched);
  watched->RearmNotification();
  EXPECT_EQ(watched->GetLastError().GetCode(), 0x4000Fu);
  ASSERT_TRUE(recorder->WaitForCalls(2));

  // Re-arming an armed directory changes nothing.
  watched->RearmNotification();
  watched->RearmNotification();
  LetThePollerGoRound();
  EXPECT_EQ(recorder->CallCount(), 2u);
  EXPECT_EQ(TickerRecorder->CallCount(), 0u);
}

TEST_F(DirNotificationContract, AChangeBeforeTheFirstPollIsTheBaseline) {
  RecorderRef recorder = MakeRecorder();
  std::unique_ptr<posix_dir> watched = PosixDirAt(Watched);
  StatLog::Get().Hold(Watched);
  const int seen = StatLog::Get().Count(Watched);
  watched->EnableNotification(recorder.get());
  ASSERT_TRUE(StatLog::Get().WaitEntered());
  FileTesting::WriteWhole(Watched + "/entry", "");
  StatLog::Get().LetGo();
  ASSERT_TRUE(StatLog::Get().WaitForPolls(Watched, seen + 4));
  EXPECT_EQ(recorder->CallCount(), 0u);
}

TEST_F(DirNotificationContract, TheCallbackRearmsThroughItsTemporaryDirectory) {
  RecorderRef recorder = MakeRecorder();
  recorder->SetAction([](i_dir* directory) { directory->RearmNotification(); });
  std::unique_ptr<posix_dir> watched = PosixDirAt(Watched);
  const int seen = StatLog::Get().Count(Watched);
  watched->EnableNotification(recorder.get());
  ASSERT_TRUE(StatLog::Get().WaitForPolls(Watched, seen + 1));

  FileTesting::WriteWhole(Watched + "/entry", "");
  ASSERT_TRUE(recorder->WaitForCalls(1));
  ASSERT_TRUE(WaitForMorePolls(Watched, 2));  // armed again
  EXPECT_EQ(recorder->CallCount(), 1u);

  SetModificationTime(Watched, 200);
  ASSERT_TRUE(recorder->WaitForCalls(2));
  // A directory that goes away is a change, and so is its coming back.
  ASSERT_EQ(unlink((Watched + "/entry").c_str()), 0);
  ASSERT_EQ(rmdir(Watched.c_str()), 0);
  ASSERT_TRUE(recorder->WaitForCalls(3));
  ASSERT_EQ(mkdir(Watched.c_str(), 0755), 0);
  ASSERT_TRUE(recorder->WaitForCalls(4));
  EXPECT_EQ(recorder->CalledPaths(), std::vector<std::string>(4, Watched + "/"));
  watched->EnableNotification(nullptr);
  EXPECT_FALSE(watched->HasError());
}

TEST_F(DirNotificationContract, ADirectoryCreatedAfterArmingIsReportedOnce) {
  const std::string later = Temp / "later";
  RecorderRef recorder = MakeRecorder();
  std::unique_ptr<posix_dir> watched = PosixDirAt(later);
  const int seen = StatLog::Get().Count(later);
  watched->EnableNotification(recorder.get());
  EXPECT_FALSE(watched->HasError());
  ASSERT_TRUE(StatLog::Get().WaitForPolls(later, seen + 1));
  LetThePollerGoRound();
  EXPECT_EQ(recorder->CallCount(), 0u);

  ASSERT_EQ(mkdir(later.c_str(), 0755), 0);
  ASSERT_TRUE(recorder->WaitForCalls(1));
  EXPECT_EQ(recorder->CalledPaths(), std::vector<std::string>{later + "/"});
  FileTesting::WriteWhole(later + "/entry", "");
  LetThePollerGoRound();
  EXPECT_EQ(recorder->CallCount(), 1u);
}

TEST_F(DirNotificationContract, TheOwnerMayBeDestroyedWhileItsCallbackRuns) {
  const auto destroyed = std::make_shared<Testing::Gate>();
  const auto entered = std::make_shared<Testing::Gate>();
  const auto ownerGone = std::make_shared<Testing::Gate>();
  const auto waitedInTime = std::make_shared<std::atomic<bool>>(false);
  const auto samePath = std::make_shared<std::atomic<bool>>(false);
  RecorderRef recorder = MakeRecorder(destroyed);
  // The action owns what it uses, so that nothing it touches goes with the
  // test's frame, whatever ends the test.
  recorder->SetAction([=, expected = Watched + "/"](i_dir* directory) {
    entered->Open();
    *waitedInTime = ownerGone->WaitOpen();
    // The temporary still works with the owner gone, re-arming included.
    *samePath = Narrow(directory->GetPathText()) == expected;
    directory->RearmNotification();
  });
  std::unique_ptr<posix_dir> watched = PosixDirAt(Watched);
  const int seen = StatLog::Get().Count(Watched);
  watched->EnableNotification(recorder.get());
  ASSERT_TRUE(StatLog::Get().WaitForPolls(Watched, seen + 1));
  FileTesting::WriteWhole(Watched + "/entry", "");
  const bool inCallback = entered->WaitOpen();
  watched.reset();
  ownerGone->Open();
  ASSERT_TRUE(inCallback);
  ASSERT_TRUE(recorder->WaitForCalls(1));
  EXPECT_TRUE(*waitedInTime) << "destroying the owner waited for its callback";
  EXPECT_TRUE(*samePath);

  // With the owner and the temporary gone nothing holds the callback but us,
  // and the directory is watched no more.
  recorder.reset();
  EXPECT_TRUE(destroyed->WaitOpen());
  SetModificationTime(Watched, 300);
  LetThePollerGoRound();
  EXPECT_EQ(TickerRecorder->CallCount(), 0u);
}

TEST_F(DirNotificationContract, TurningTheReportOffStopsItAndReleasesTheCallback) {
  const auto firstDestroyed = std::make_shared<Testing::Gate>();
  const auto secondDestroyed = std::make_shared<Testing::Gate>();
  const auto thirdDestroyed = std::make_shared<Testing::Gate>();
  RecorderRef first = MakeRecorder(firstDestroyed);
  RecorderRef second = MakeRecorder(secondDestroyed);
  std::unique_ptr<posix_dir> watched = PosixDirAt(Watched);
  const int seen = StatLog::Get().Count(Watched);
  watched->EnableNotification(first.get());
  ASSERT_TRUE(StatLog::Get().WaitForPolls(Watched, seen + 1));

  // A new callback replaces the old one, which is released.
  Soil(*watched);
  watched->EnableNotification(second.get());
  EXPECT_FALSE(watched->HasError());
  first.reset();
  EXPECT_TRUE(firstDestroyed->WaitOpen());
  ASSERT_TRUE(WaitForMorePolls(Watched, 1));
  FileTesting::WriteWhole(Watched + "/entry", "");
  ASSERT_TRUE(second->WaitForCalls(1));

  // Off: later changes go unreported, also after a re-arm, which finds
  // nothing to arm; the directory's reference to the callback is released.
  watched->RearmNotification();
  Soil(*watched);
  watched->EnableNotification(nullptr);
  EXPECT_FALSE(watched->HasError());
  SetModificationTime(Watched, 400);
  watched->RearmNotification();
  LetThePollerGoRound();
  EXPECT_EQ(second->CallCount(), 1u);
  second.reset();
  EXPECT_TRUE(secondDestroyed->WaitOpen());

  // Destroying an armed directory turns its report off too.
  RecorderRef third = MakeRecorder(thirdDestroyed);
  std::unique_ptr<posix_dir> other = PosixDirAt(Watched);
  other->EnableNotification(third.get());
  other.reset();
  third.reset();
  EXPECT_TRUE(thirdDestroyed->WaitOpen());
  // Turning off what is not on does no harm.
  watched->EnableNotification(nullptr);
  EXPECT_FALSE(watched->HasError());
  EXPECT_EQ(TickerRecorder->CallCount(), 0u);
}

TEST_F(DirNotificationContract, APollThatTakesLongBlocksNoArming) {
  RecorderRef recorder = MakeRecorder();
  std::unique_ptr<posix_dir> watched = PosixDirAt(Watched);
  StatLog::Get().Hold(Watched);
  watched->EnableNotification(recorder.get());
  ASSERT_TRUE(StatLog::Get().WaitEntered());
  // While the poll of the watched directory is held, the others arm and
  // disarm at once.
  const auto start = std::chrono::steady_clock::now();
  RecorderRef otherRecorder = MakeRecorder();
  std::unique_ptr<posix_dir> other = PosixDirAt(TickerPath);
  other->EnableNotification(otherRecorder.get());
  other->EnableNotification(nullptr);
  watched->RearmNotification();
  const auto took = std::chrono::steady_clock::now() - start;
  StatLog::Get().LetGo();
  EXPECT_LT(took, Testing::WaitBound / 2);
  EXPECT_EQ(recorder->CallCount(), 0u);
}

}  // namespace
