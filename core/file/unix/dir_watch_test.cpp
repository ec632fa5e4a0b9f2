/*
 * Exercises the directory notification end to end, with the real polling thread and real
 * directories in a temporary folder. The thread's stat goes through a log that counts the polls of
 * a path and can hold one back, so most waits are for a number of polls or callbacks and not for a
 * time. A typical test arms a directory, waits for the poll that takes the baseline, sets a new
 * modification time and checks the recorder's calls. The thread, the stat function and the timings
 * belong to the whole process: the fixture sets and restores the latter two, and the tests turn
 * their watches off so that nothing stays armed for the next one.
 */
#include "unix/dir_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_testing.h"
#include "file/error_codes.h"
#include "testing/assertion_log.h"
#include "testing/dir_watch_doubles.h"
#include "testing/gate.h"
#include "testing/temp_dir.h"
#include "testing/watched_dir.h"
#include "unix/dir_watch_testing.h"

namespace {

using namespace std::chrono_literals;
using FileTesting::MakeRecorder;
using FileTesting::Recorder;
using FileTesting::RecorderRef;
using FileTesting::SetModificationTime;
using FileTesting::StatLog;
using FileTesting::WatchedDir;
using Testing::WaitBound;

class DirWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Polls are counted from zero in each test, which lets a test wait for an absolute count of 1.
    StatLog::Get().Reset();
    FileTesting::SetDirWatchStat(&StatLog::Stat);
    // One armed directory is polled every max(5, 50 / 1) = 50 ms, two every 25 ms each in turn,
    // and from ten on the floor of 5 ms holds.
    FileTesting::SetDirWatchTimings(5, 50);
  }
  void TearDown() override {
    FileTesting::SetDirWatchStat(nullptr);
    FileTesting::SetDirWatchTimings(100, 1000);
  }

  // A new directory with the modification time step 0.
  std::string MakeDir(const std::string& name) {
    const std::string path = Temp / name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    // A fixed starting time makes the later steps differ from it whatever the clock and the file
    // system's time resolution are.
    SetModificationTime(path, 0);
    return path;
  }

  // Arms directory with recorder and waits for its first poll.
  static void ArmAndWaitForBaseline(WatchedDir& directory, Recorder& recorder) {
    // Read before arming, because the thread may poll at once; a count read afterwards could
    // already include the poll waited for. The sum also works for a path that was polled under an
    // earlier record.
    const int before = StatLog::Get().Count(directory.NativePath);
    directory.EnableNotification(&recorder);
    // A failed ASSERT leaves only this helper; the calling test runs on, already marked as failed.
    ASSERT_FALSE(directory.GetLastError());
    ASSERT_TRUE(StatLog::Get().WaitForPolls(directory.NativePath, before + 1));
  }

  // Waits until path has been polled count more times.
  static void WaitForMorePolls(const std::string& path, int count) {
    ASSERT_TRUE(StatLog::Get().WaitForPolls(path, StatLog::Get().Count(path) + count)) << path;
  }

  // Outlives the directories and recorders local to a test body, as the fixture is destroyed after
  // the body has ended.
  Testing::TempDir Temp;
};

TEST_F(DirWatchTest, ChangeIsReportedOnceWithinASecondAtTheDefaultTimings) {
  // With one directory armed the wait is max(100, 1000 / 1) = 1000 ms, so the 1500 ms allowed
  // below leave 500 ms for scheduling.
  FileTesting::SetDirWatchTimings(100, 1000);
  WatchedDir directory(MakeDir("watched"));
  RecorderRef recorder = MakeRecorder();
  ArmAndWaitForBaseline(directory, *recorder);

  const auto changed = std::chrono::steady_clock::now();
  const std::string entry = directory.NativePath + "/entry";
  const int fd = open(entry.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // The new entry changes the time too, and a poll may fall between the two changes. That still
  // gives one call, since the first report unlists the record.
  SetModificationTime(directory.NativePath, 1);
  ASSERT_TRUE(recorder->WaitForCalls(1, 1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 1500ms);
  EXPECT_EQ(recorder->CalledPaths(), std::vector<std::string>{directory.NativePath});
  directory.EnableNotification(nullptr);
}

TEST_F(DirWatchTest, UnchangedDirectoryIsNeverReported) {
  WatchedDir directory(MakeDir("watched"));
  RecorderRef recorder = MakeRecorder();
  ArmAndWaitForBaseline(directory, *recorder);
  // Each of these polls compares with the baseline, whereas the first poll could not have reported
  // anything.
  WaitForMorePolls(directory.NativePath, 5);
  EXPECT_EQ(recorder->CallCount(), 0U);
  directory.EnableNotification(nullptr);
}

TEST_F(DirWatchTest, ChangeIsReportedOnceAndAgainAfterRearming) {
  // The sentinel keeps the thread polling while the watched one is unlisted.
  WatchedDir sentinel(MakeDir("sentinel"));
  RecorderRef sentinelRecorder = MakeRecorder();
  ArmAndWaitForBaseline(sentinel, *sentinelRecorder);
  WatchedDir directory(MakeDir("watched"));
  RecorderRef recorder = MakeRecorder();
  ArmAndWaitForBaseline(directory, *recorder);

  SetModificationTime(directory.NativePath, 1);
  ASSERT_TRUE(recorder->WaitForCalls(1));
  // One-shot: a second change before re-arming is not looked at.
  SetModificationTime(directory.NativePath, 2);
  // The record was unlisted before the callback ran and nothing has re-armed it, so this count can
  // no longer grow.
  const int pollsAtCall = StatLog::Get().Count(directory.NativePath);
  // The ring is polled in turn, so a directory still listed would have had its own polls among
  // these four.
  WaitForMorePolls(sentinel.NativePath, 4);
  EXPECT_EQ(recorder->CallCount(), 1U);
  EXPECT_EQ(StatLog::Get().Count(directory.NativePath), pollsAtCall);

  // Re-armed, the change is measured against the time seen at the call.
  recorder->SetAction([](i_dir* changed) { changed->RearmNotification(); });
  // Re-arming keeps the time last seen: step 1 is compared with step 2 and reported, with no new
  // baseline taken. The action is set first, so that this second call already re-arms for the
  // third.
  directory.RearmNotification();
  ASSERT_TRUE(recorder->WaitForCalls(2));
  // The callback re-armed through the temporary directory.
  SetModificationTime(directory.NativePath, 3);
  ASSERT_TRUE(recorder->WaitForCalls(3));
  EXPECT_EQ(recorder->CalledPaths(), std::vector<std::string>(3, directory.NativePath));
  EXPECT_EQ(sentinelRecorder->CallCount(), 0U);
  sentinel.EnableNotification(nullptr);
  directory.EnableNotification(nullptr);
}

TEST_F(DirWatchTest, ChangeBeforeTheFirstPollIsTheBaseline) {
  WatchedDir directory(MakeDir("watched"));
  RecorderRef recorder = MakeRecorder();
  // Must come before the arming, or the first poll could pass before the hold is in place.
  StatLog::Get().Hold(directory.NativePath);
  directory.EnableNotification(recorder.get());
  ASSERT_TRUE(StatLog::Get().WaitEntered());
  SetModificationTime(directory.NativePath, 1);
  StatLog::Get().LetGo();
  WaitForMorePolls(directory.NativePath, 4);
  // Zero calls means that the held stat read step 1 after it was let go and stored it as the
  // baseline; a baseline of step 0 would have been reported by the next poll.
  EXPECT_EQ(recorder->CallCount(), 0U);

  SetModificationTime(directory.NativePath, 2);
  EXPECT_TRUE(recorder->WaitForCalls(1));
  directory.EnableNotification(nullptr);
}

TEST_F(DirWatchTest, DirectoryThatAppearsOrDisappearsIsReportedOnce) {
  WatchedDir sentinel(MakeDir("sentinel"));
  RecorderRef sentinelRecorder = MakeRecorder();
  ArmAndWaitForBaseline(sentinel, *sentinelRecorder);
  WatchedDir directory(Temp / "later");
  RecorderRef recorder = MakeRecorder();
  // The path does not exist yet, so the baseline is the mark for a failed stat. It differs from
  // the mark for a record not yet observed, so the directory's appearance counts as a change.
  ArmAndWaitForBaseline(directory, *recorder);

  ASSERT_EQ(mkdir(directory.NativePath.c_str(), 0700), 0);
  ASSERT_TRUE(recorder->WaitForCalls(1));
  directory.RearmNotification();
  // Now the time of the new directory is the one last seen, and two equal polls must stay silent.
  WaitForMorePolls(directory.NativePath, 2);
  EXPECT_EQ(recorder->CallCount(), 1U);

  ASSERT_EQ(rmdir(directory.NativePath.c_str()), 0);
  ASSERT_TRUE(recorder->WaitForCalls(2));
  // The removal unlisted the record, so only the sentinel's polls can show that time has passed.
  WaitForMorePolls(sentinel.NativePath, 4);
  EXPECT_EQ(recorder->CallCount(), 2U);
  sentinel.EnableNotification(nullptr);
  directory.EnableNotification(nullptr);
}

TEST_F(DirWatchTest, OwnerDestroyedDuringItsCallbackLeavesTheRecordToTheTemporary) {
  auto gone = std::make_shared<Testing::Gate>();
  auto owner = std::make_unique<WatchedDir>(MakeDir("watched"));
  // Copied because the owner is gone by the time the path is compared.
  const std::string path = owner->NativePath;
  RecorderRef recorder = MakeRecorder(gone);
  Testing::Gate inCallback;
  Testing::Gate ownerDestroyed;
  std::string seenPath;
  recorder->SetAction([&](i_dir* changed) {
    inCallback.Open();
    ASSERT_TRUE(ownerDestroyed.WaitOpen());
    // The record and the temporary's path outlive the owner.
    changed->RearmNotification();
    seenPath = dynamic_cast<WatchedDir&>(*changed).NativePath;
  });
  // The test's own reference may go only after this, when the record has taken its own.
  ArmAndWaitForBaseline(*owner, *recorder);
  // From here on the record holds the only reference to the callback.
  Recorder& callback = *recorder.release();
  callback.Release();

  SetModificationTime(path, 1);
  ASSERT_TRUE(inCallback.WaitOpen());
  // The callback is running, so the record has two references, the owner's and the temporary's.
  // This drops it to one, and the re-arming in the callback then lists a record that only the
  // temporary holds.
  owner.reset();
  ownerDestroyed.Open();
  // The callback is released with the record, when the temporary goes.
  ASSERT_TRUE(gone->WaitOpen());
  // Read only after the gate has opened, when the callback that writes it on the polling thread
  // has returned.
  EXPECT_EQ(seenPath, path);
}

TEST_F(DirWatchTest, LastWatchTurnedOffStopsThePolling) {
  WatchedDir directory(MakeDir("watched"));
  RecorderRef recorder = MakeRecorder();
  ArmAndWaitForBaseline(directory, *recorder);
  WaitForMorePolls(directory.NativePath, 2);
  directory.EnableNotification(nullptr);
  EXPECT_FALSE(directory.GetLastError());
  EXPECT_FALSE(directory.HasWatch());

  // A poll that had begun may still end; then the thread waits for arming.
  const int pollsAtDisarming = StatLog::Get().Total();
  // At 50 ms a poll, a record still listed would be polled about six times in this period, against
  // the one poll tolerated.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(StatLog::Get().Total(), pollsAtDisarming + 1);

  // The handle is empty after the disarming, so this makes a new record with a new baseline, and
  // listing it in the empty ring wakes the waiting thread.
  ArmAndWaitForBaseline(directory, *recorder);
  directory.EnableNotification(nullptr);
}

TEST_F(DirWatchTest, EveryArmedDirectoryIsPolled) {
  constexpr int DirectoryCount = 20;
  std::vector<std::unique_ptr<WatchedDir>> directories;
  RecorderRef recorder = MakeRecorder();
  for (int index = 0; index < DirectoryCount; ++index) {
    directories.push_back(std::make_unique<WatchedDir>(MakeDir("d" + std::to_string(index))));
    directories.back()->EnableNotification(recorder.get());
    ASSERT_FALSE(directories.back()->GetLastError());
  }
  std::set<std::string> expected;
  for (const auto& directory : directories) {
    // All baselines must be taken before the first change; a directory first polled at step 1
    // would never be reported.
    ASSERT_TRUE(StatLog::Get().WaitForPolls(directory->NativePath, 1));
    expected.insert(directory->NativePath);
  }
  for (const auto& directory : directories) {
    SetModificationTime(directory->NativePath, 1);
  }
  ASSERT_TRUE(recorder->WaitForCalls(DirectoryCount));
  const std::vector<std::string> paths = recorder->CalledPaths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected);
  // Twenty calls over twenty different paths mean exactly one call for each directory.
  EXPECT_EQ(paths.size(), static_cast<size_t>(DirectoryCount));
  for (const auto& directory : directories) {
    directory->EnableNotification(nullptr);
  }
}

TEST_F(DirWatchTest, SlowStatBlocksNoCaller) {
  WatchedDir slow(MakeDir("slow"));
  RecorderRef recorder = MakeRecorder();
  StatLog::Get().Hold(slow.NativePath);
  slow.EnableNotification(recorder.get());
  ASSERT_TRUE(StatLog::Get().WaitEntered());

  // While the stat of slow hangs, others arm and disarm, and slow itself
  // is re-armed and turned off.
  auto others = std::async(std::launch::async, [&] {
    WatchedDir other(MakeDir("other"));
    other.EnableNotification(recorder.get());
    const bool armed = !other.GetLastError();
    other.EnableNotification(nullptr);
    slow.RearmNotification();
    slow.EnableNotification(nullptr);
    return armed;
  });
  // The calls run on another thread so that a blocked one shows up as a timeout here. The stat is
  // let go before the result is fetched, since fetching it waits for that thread to end.
  const bool finished = others.wait_for(2s) == std::future_status::ready;
  StatLog::Get().LetGo();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(others.get());
  EXPECT_EQ(recorder->CallCount(), 0U);
}

TEST_F(DirWatchTest, PollingThreadRunsWithEverySignalBlocked) {
  // A thread started from here without blocking inherits this empty mask.
  sigset_t none;
  sigset_t previous;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &previous), 0);
  // A thread already running would keep the mask it was started with; stopping it makes the arming
  // below start a new one from this thread.
  FileTesting::StopDirNotificationThreadForRestart();

  WatchedDir directory(MakeDir("watched"));
  RecorderRef recorder = MakeRecorder();
  sigset_t seen;
  sigemptyset(&seen);
  // With a null set pthread_sigmask changes nothing and only stores the current mask, here that of
  // the polling thread.
  recorder->SetAction([&](i_dir*) { pthread_sigmask(SIG_BLOCK, nullptr, &seen); });
  ArmAndWaitForBaseline(directory, *recorder);
  SetModificationTime(directory.NativePath, 1);
  ASSERT_TRUE(recorder->WaitForCalls(1));
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                           SIGCHLD, SIGIO, SIGRTMAX}) {
    EXPECT_EQ(sigismember(&seen, signal), 1) << signal;
  }
  directory.EnableNotification(nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST_F(DirWatchTest, ThreadThatCannotStartFailsTheArming) {
  // With a thread running, arming starts none and the failure prepared below would not be met.
  FileTesting::StopDirNotificationThreadForRestart();
  WatchedDir directory(MakeDir("watched"));
  RecorderRef recorder = MakeRecorder();
  Common::Testing::FailThreadStarts(1);
  directory.EnableNotification(recorder.get());
  EXPECT_EQ(directory.GetLastError().GetCode(), FileErrorOpen);
  EXPECT_TRUE(directory.GetLastError().GetReason().IsEmpty());
  EXPECT_FALSE(directory.HasWatch());

  // The failed start leaves no thread and no record behind, so the same object can be armed by
  // simply trying again.
  ArmAndWaitForBaseline(directory, *recorder);
  EXPECT_TRUE(directory.HasWatch());
  directory.EnableNotification(nullptr);
}

TEST_F(DirWatchTest, StopWithDirectoriesArmedAssertsAndStopsAllTheSame) {
  WatchedDir directory(MakeDir("watched"));
  RecorderRef recorder = MakeRecorder();
  ArmAndWaitForBaseline(directory, *recorder);
  {
    Testing::AssertionLog log;
    FileTesting::StopDirNotificationThreadForRestart();
    // One record is armed, so the ring has a head and the count is 1; both assertions fail, in the
    // order in which the stop checks them.
    EXPECT_EQ(log.Take(),
              (std::vector<std::string>{"CurrentNotification == 0", "NotificationCount == 0"}));
  }
  const int pollsAtStop = StatLog::Get().Count(directory.NativePath);
  // Four polls would fit into this time at 50 ms each. The stop has joined the thread, so the
  // count before it is final.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(StatLog::Get().Count(directory.NativePath), pollsAtStop);

  // The next arming starts a thread, which polls the record left armed too.
  WatchedDir other(MakeDir("other"));
  ArmAndWaitForBaseline(other, *recorder);
  WaitForMorePolls(directory.NativePath, 1);
  other.EnableNotification(nullptr);
  directory.EnableNotification(nullptr);
}

// std::exit does not destroy the local directory, so its record is still listed when the static
// objects go and the stop runs. The assertion text is matched against the child's standard error,
// and exit code 0 shows that the stop went on to its end.
TEST_F(DirWatchTest, ThreadIsStoppedWhenTheProcessExits) {
  // The stop at exit finds the directory still armed and says so.
  EXPECT_EXIT(
      {
        WatchedDir directory(MakeDir("watched"));
        RecorderRef recorder = MakeRecorder();
        directory.EnableNotification(recorder.get());
        if (directory.GetLastError() || !StatLog::Get().WaitForPolls(directory.NativePath, 1)) {
          std::fprintf(stderr, "not armed: %x\n", directory.GetLastError().GetCode());
          // Ends the child without running the static destructors, so a failed arming gives code 1
          // and no assertion text.
          std::_Exit(1);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "CurrentNotification == 0");
}

}  // namespace
