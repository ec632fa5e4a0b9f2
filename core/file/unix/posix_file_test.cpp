// The POSIX file: opening with and without the whole-file lock, reads and
// writes straight to the system (signals, a full disk, the file-size
// limit), seeks, range locks seen by other descriptors and processes, and
// the control codes.
#include "unix/posix_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "file/control_code_records.h"
#include "file/error_codes.h"
#include "testing/child_process.h"
#include "testing/file_text.h"
#include "testing/gate.h"
#include "testing/posix_file_opening.h"
#include "testing/temp_dir.h"
#include "unix/device_sector.h"

namespace {

// Exercises posix_file against the running kernel: the tests act through the object and check the
// outcome through a second view, such as stat, ReadWhole or another descriptor. A failed open
// returns null and fills a Common::Error. A failure on an open file is kept in the object, where
// reads, writes, locks and control codes then do nothing until SetLastError clears it, so tests
// clear it between steps. Child processes serve where a test needs other credentials, a resource
// limit or a foreign lock holder, and tests that depend on privileges or the file system skip
// themselves.
constexpr char Source[] = "core/file/unix/posix_file.cpp";
// Limits the polls and the wait for the signal to ten seconds, so that a missing event fails the
// test instead of hanging it.
constexpr int BoundMs = 10000;

using FileTesting::Open;
using FileTesting::ReadText;
using FileTesting::ReadWhole;
using FileTesting::WriteText;
using FileTesting::WriteWhole;

// Looks exactly one level down. A reason of another kind, such as a nested file error, gives -1,
// which no real errno equals since those are positive.
int ErrnoOf(const Common::Error& error) {
  const Common::Error reason = error.GetReason();
  if (reason.GetCode() != Common::ErrnoErrorCode) {
    return -1;
  }
  return static_cast<int>(reason.GetNode()->Kind->GetNumber(reason.GetNode(), "code"));
}

// Null when the error names no path, and also when it names two, as those are stored as "path1"
// and "path2".
const char* PathOf(const Common::Error& error) {
  return error.GetNode()->Kind->GetAnsi(error.GetNode(), "path");
}

// The count includes ".", ".." and the descriptor opendir itself holds, so it means something only
// when compared with another call's result.
size_t OpenDescriptorCount() {
  size_t count = 0;
  DIR* entries = opendir("/proc/self/fd");
  while (entries && readdir(entries)) {
    ++count;
  }
  if (entries) {
    closedir(entries);
  }
  return count;
}

// True when one byte arrives on descriptor within the bound.
bool AwaitByte(int descriptor) {
  pollfd ready{descriptor, POLLIN, 0};
  char byte = 0;
  return poll(&ready, 1, BoundMs) == 1 && read(descriptor, &byte, 1) == 1;
}

class PosixFileTest : public FileTesting::PosixFileFixture {
 protected:
  // Two shared opens of one file of ten bytes, each holding its own locks.
  void OpenTwoHolders(std::unique_ptr<posix_file>& first, std::unique_ptr<posix_file>& second) {
    WriteWhole(Path, "0123456789");
    // Shared access takes no whole-file lock, so both opens succeed and the tests can place range
    // locks themselves. Two separate opens are needed for the locks to conflict within one
    // process.
    first = Open(Path, O_RDWR, true);
    second = Open(Path, O_RDWR, true);
    // A failed ASSERT returns only from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
  }
};

// ---- Opening ----

TEST_F(PosixFileTest, OpenCreatesAndResetsTheDirectoryError) {
  std::unique_ptr<posix_file> file = Open(Path, O_RDWR | O_CREAT, false);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(WriteText(*file, "abc"), 3u);
  EXPECT_EQ(ReadWhole(Path), "abc");
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat status {};
  ASSERT_EQ(stat(Path.c_str(), &status), 0);
  // With a mask of 022 the new file has mode 0644, with 077 it has 0600.
  EXPECT_EQ(status.st_mode & 0777, 0644u & ~mask);
}

TEST_F(PosixFileTest, AFailedOpenReportsAndLeavesNoDescriptorOpen) {
  ASSERT_EQ(mkdir((Directory / "dir").c_str(), 0755), 0);
  WriteWhole(Path, "contents");
  // Stays open through the loop, so its whole-file lock is what refuses the "locked by another
  // open" case.
  std::unique_ptr<posix_file> holder = Open(Path, O_RDWR, false);
  ASSERT_NE(holder, nullptr);
  WriteWhole(Directory / "other", "other");

  struct Case {
    const char* Name;
    std::string Path;
    int Flags;
    bool Shared;
    uint32_t Code;
    // False where the failure came from the lock: the open itself had succeeded, and that error
    // carries no path.
    bool NamesThePath;
    int Errno;  // of the reason, or -1 for a reason that is no errno
  };
  const Case cases[] = {
      {"missing", Directory / "missing", O_RDONLY, true, 0x40011, true, ENOENT},
      {"a directory for writing", Directory / "dir", O_WRONLY, true, 0x40007, true, EISDIR},
      {"exclusive create of one that exists", Path, O_WRONLY | O_CREAT | O_EXCL, true, 0x40013,
       true, EEXIST},
      {"locked by another open", Path, O_RDONLY, false, 0x40014, false, -1},
      // The truncation comes after the open; a read-only descriptor refuses it.
      {"truncation of a read-only open", Directory / "other", O_RDONLY | O_TRUNC, false, 0x40007,
       true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Taken anew for each case. Equal counts show that a failure after the system's open, in
    // locking or truncating, closes the descriptor again.
    const size_t before = OpenDescriptorCount();
    Common::Error error;
    EXPECT_EQ(Open(c.Path, c.Flags, c.Shared, &error), nullptr);
    EXPECT_EQ(OpenDescriptorCount(), before);
    ASSERT_EQ(error.GetCode(), c.Code);
    EXPECT_EQ(error.GetText(), std::u16string(FileErrorText(c.Code)));
    if (c.NamesThePath) {
      EXPECT_STREQ(PathOf(error), c.Path.c_str());
    } else {
      EXPECT_EQ(PathOf(error), nullptr);
    }
    if (c.Errno != -1) {
      EXPECT_EQ(ErrnoOf(error), c.Errno);
    }
  }
  // The refused truncation must have left the contents alone.
  EXPECT_EQ(ReadWhole(Directory / "other"), "other");
}

TEST_F(PosixFileTest, AFailedTruncationAtOpenGivesTheFilesErrorAsReason) {
  WriteWhole(Path, "contents");
  Common::Error error;
  ASSERT_EQ(Open(Path, O_RDONLY | O_TRUNC, false, &error), nullptr);
  EXPECT_EQ(error.GetCode(), FileErrorOpen);
  // The error is three levels deep: FileErrorOpen on top, the FileErrorWrite recorded by Truncate
  // below it, and at the bottom EINVAL, which ftruncate gives for a descriptor not open for
  // writing.
  const Common::Error reason = error.GetReason();
  EXPECT_EQ(reason.GetCode(), FileErrorWrite);
  EXPECT_STREQ(reason.GetNode()->Function, "Truncate");
  EXPECT_EQ(ErrnoOf(reason), EINVAL);
}

TEST_F(PosixFileTest, WithoutSharedAccessTheWholeFileIsLockedAndNeverTruncatedByAnother) {
  WriteWhole(Path, "precious");
  std::unique_ptr<posix_file> first = Open(Path, O_RDWR, false);
  ASSERT_NE(first, nullptr);

  Common::Error error;
  // Asks for truncation on purpose. The text is still "precious" afterwards only if the lock is
  // tried before the file is cut; passing O_TRUNC straight to the system would empty it first.
  EXPECT_EQ(Open(Path, O_WRONLY | O_TRUNC, false, &error), nullptr);
  EXPECT_EQ(error.GetCode(), FileErrorAccessDenied);
  EXPECT_EQ(error.GetText(), u"Access to the file is denied.");
  EXPECT_EQ(PathOf(error), nullptr);
  // The caller sees access denied; the lock failure is its reason, and EAGAIN, meaning that the
  // lock could not be had without waiting, is the reason of that.
  const Common::Error lockError = error.GetReason();
  EXPECT_EQ(lockError.GetCode(), FileErrorLockFailed);
  EXPECT_EQ(lockError.GetText(), u"Failed to lock the file.");
  EXPECT_EQ(ErrnoOf(lockError), EAGAIN);
  EXPECT_EQ(ReadWhole(Path), "precious");

  // A reader without shared access is refused too; one with shared access
  // takes no lock and reads.
  EXPECT_EQ(Open(Path, O_RDONLY, false), nullptr);
  std::unique_ptr<posix_file> reader = Open(Path, O_RDONLY, true);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(ReadText(*reader, 100), "precious");

  // Range locks do nothing on the file that holds the whole-file lock.
  first->LockShared(0, 0, false);
  first->LockExclusive(0, 4, true);
  first->Unlock(0, 4);
  EXPECT_FALSE(first->HasError());

  // Once the holder is gone, an open without shared access truncates.
  first.reset();
  std::unique_ptr<posix_file> truncating = Open(Path, O_WRONLY | O_TRUNC, false);
  ASSERT_NE(truncating, nullptr);
  EXPECT_EQ(ReadWhole(Path), "");
}

TEST_F(PosixFileTest, SharedReadersDoNotExcludeEachOtherWithoutSharedAccess) {
  WriteWhole(Path, "text");
  // Read-only opens lock the file in shared mode, so two of them coexist, although one is refused
  // beside a read-write holder.
  std::unique_ptr<posix_file> first = Open(Path, O_RDONLY, false);
  std::unique_ptr<posix_file> second = Open(Path, O_RDONLY, false);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
}

TEST_F(PosixFileTest, PermissionDeniedNamesThePath) {
  WriteWhole(Path, "secret");
  ASSERT_EQ(chmod(Path.c_str(), 0), 0);
  // Lets another user walk into the directory, so that the refusal comes from the file's own mode
  // of 0 and not from the way to it.
  ASSERT_EQ(chmod(Directory.Path().c_str(), 0755), 0);
  const std::string path = Path;
  // Runs in a child because giving up root cannot be undone. The returned number tells which step
  // failed: 1 dropping privileges, 2 an open that succeeded, 3 a wrong error.
  const int failedStep = FileTesting::RunInChild([&path] {
    // Root passes over permission bits, so it must be dropped first. The order matters: after
    // setuid the process no longer has the right to change its groups.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(4322) != 0 || setuid(4321) != 0)) {
      return 1;
    }
    Common::Error error;
    if (OpenPosixFile(path.c_str(), O_RDONLY, true, 0, error) != nullptr) {
      return 2;
    }
    if (error.GetCode() != FileErrorAccessDenied || PathOf(error) == nullptr ||
        path != PathOf(error) || ErrnoOf(error) != EACCES) {
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(failedStep, 0);
}

// ---- Reading and writing ----

TEST_F(PosixFileTest, ReadingAtTheEndGivesNothingAndNoError) {
  std::unique_ptr<posix_file> file = OpenWith("abc");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadText(*file, 10), "abc");
  // The end of the file and a request for 0 bytes both give an empty result without an error, so
  // only HasError tells them from a failed read.
  EXPECT_EQ(ReadText(*file, 10), "");
  EXPECT_EQ(ReadText(*file, 0), "");
  EXPECT_FALSE(file->HasError());
}

TEST_F(PosixFileTest, AFailedReadRecordsTheReadError) {
  // A directory opens for reading, but read on it fails with EISDIR, which is a simple way to
  // force a read error.
  std::unique_ptr<posix_file> file = Open(Directory.Path(), O_RDONLY, true);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadText(*file, 4), "");
  const Common::Error& error = file->GetLastError();
  EXPECT_EQ(error.GetCode(), FileErrorRead);
  EXPECT_EQ(error.GetText(), u"Error occurred while reading the file.");
  EXPECT_STREQ(error.GetNode()->File, Source);
  EXPECT_STREQ(error.GetNode()->Function, "Read");
  EXPECT_EQ(PathOf(error), nullptr);
  EXPECT_EQ(ErrnoOf(error), EISDIR);
}

TEST_F(PosixFileTest, AFailedWriteRecordsTheWriteError) {
  std::unique_ptr<posix_file> file = OpenWith("abc", O_RDONLY);
  ASSERT_NE(file, nullptr);
  // The open succeeds and the write is what fails, with EBADF, because the descriptor is
  // read-only.
  EXPECT_EQ(WriteText(*file, "x"), 0u);
  EXPECT_EQ(file->GetLastError().GetCode(), FileErrorWrite);
  EXPECT_STREQ(file->GetLastError().GetNode()->Function, "Write");
  EXPECT_EQ(ErrnoOf(file->GetLastError()), EBADF);
}

TEST_F(PosixFileTest, AFullDiskEndsTheWriteShortWithoutError) {
  std::unique_ptr<posix_file> file = Open("/dev/full", O_WRONLY, true);
  ASSERT_NE(file, nullptr);
  // Each write to /dev/full fails with ENOSPC. That counts as a short write, not an error, so a
  // caller has to compare the returned count with the length it passed.
  EXPECT_EQ(WriteText(*file, std::string(100, 'x')), 0u);
  EXPECT_FALSE(file->HasError());
}

// A fresh process, so that its first open for writing is the one that must
// ignore SIGXFSZ: without that, the write past the limit ends the process.
TEST(PosixFileSizeLimit, AWritePastTheLimitReportsExactlyTheBytesWritten) {
  auto writePastTheLimit = [] {
    int failedStep = 0;
    {
      Testing::TempDir directory;
      // An ignored SIGXFSZ is inherited from the parent process; restoring the default makes sure
      // that only the open can be what keeps the process alive.
      signal(SIGXFSZ, SIG_DFL);
      // Only the soft limit is lowered, to 1000 bytes; the write of 4096 below therefore crosses
      // it midway.
      const rlimit limit{1000, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        failedStep = 1;
      } else if (std::unique_ptr<posix_file> file =
                     Open(directory / "file", O_WRONLY | O_CREAT, false)) {
        const std::string block(4096, 'x');
        // The first write stores the 1000 bytes that fit and reports them; the second starts at
        // the limit and reports 0. Neither records an error.
        if (WriteText(*file, block) != 1000 || file->HasError()) {
          failedStep = 3;
        } else if (WriteText(*file, block) != 0 || file->HasError()) {
          failedStep = 4;
        } else if (ReadWhole(directory / "file").size() != 1000) {
          failedStep = 5;
        }
      } else {
        failedStep = 2;
      }
    }
    // _Exit runs no destructors, hence the inner block: the file is closed and the temporary
    // directory removed before this line. The code names the step that failed, 0 meaning none.
    std::_Exit(failedStep);
  };
  EXPECT_EXIT(writePastTheLimit(), ::testing::ExitedWithCode(0), "");
}

// A signal whose handler does not restart system calls, delivered while a
// read or write waits on a FIFO.
class InterruptedTransferTest : public PosixFileTest {
 protected:
  // Only counts: the effect that matters is that the blocked system call returns early with EINTR.
  static void CountSignal(int) { Signals.fetch_add(1); }

  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR2, &action, &Previous), 0);
    // The counter is static and outlives a test, while InterruptThenUnblock expects exactly one
    // signal.
    Signals = 0;
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
    // Read and write ends of the FIFO for the file to talk to; opened for
    // reading and writing, the file's own open does not wait for a peer.
    File = Open(Fifo, O_RDWR, true);
    ASSERT_NE(File, nullptr);
    // Non-blocking, so that filling the FIFO ends with EAGAIN instead of blocking the test's own
    // thread.
    Peer = open(Fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(Peer, -1);
  }
  // Runs even after a failed SetUp, when Peer may still be -1.
  void TearDown() override {
    if (Peer != -1) {
      close(Peer);
    }
    sigaction(SIGUSR2, &Previous, nullptr);
  }

  // Runs transfer on a thread, signals that thread once it has had time to
  // block, then calls unblock.
  template <typename Transfer, typename Unblock>
  void InterruptThenUnblock(Transfer transfer, Unblock unblock) {
    // Opened by the worker as its first act, so the pause below is counted from a running thread
    // and not from its creation.
    Testing::Gate started;
    std::thread worker([&] {
      started.Open();
      transfer();
    });
    ASSERT_TRUE(started.WaitOpen());
    // Whether the worker is blocked inside the system call cannot be observed from here, so it
    // gets 100 ms to reach it; a signal that came earlier would interrupt nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Aimed at the worker: a signal sent to the whole process could be handled on the test's
    // thread and leave the transfer undisturbed.
    pthread_kill(worker.native_handle(), SIGUSR2);
    for (int waited = 0; Signals.load() == 0 && waited < BoundMs; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Gives the interrupted transfer time to go back to waiting, so that it is unblocked after the
    // interruption and not during it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unblock();
    // Joining comes before any check, since the transfer writes its result into the test's
    // variables from the worker thread.
    worker.join();
    EXPECT_EQ(Signals.load(), 1);
  }

  // Static because a signal handler has no object to reach, and atomic because the handler runs on
  // the worker while the test's thread polls the value.
  static inline std::atomic<int> Signals{0};
  struct sigaction Previous {};
  const std::string Fifo = Directory / "fifo";
  std::unique_ptr<posix_file> File;
  int Peer = -1;
};

TEST_F(InterruptedTransferTest, AReadGoesOnAfterASignal) {
  std::string text;
  // Asks for exactly the four bytes written later; a read that gave up on EINTR would return an
  // empty text and record an error.
  InterruptThenUnblock([&] { text = ReadText(*File, 4); },
                       [&] { ASSERT_EQ(write(Peer, "data", 4), 4); });
  EXPECT_EQ(text, "data");
  EXPECT_FALSE(File->HasError());
}

TEST_F(InterruptedTransferTest, AWriteGoesOnAfterASignal) {
  // Fill the FIFO, so that the file's write waits for room.
  const std::string chunk(4096, 'f');
  uint64_t filled = 0;
  // Ends when write returns -1 on the full FIFO. The bytes are summed from the actual counts, as
  // the capacity is not assumed.
  for (ssize_t written = 0; (written = write(Peer, chunk.data(), chunk.size())) > 0;) {
    filled += static_cast<uint64_t>(written);
  }
  ASSERT_EQ(errno, EAGAIN);
  uint64_t done = 0;
  InterruptThenUnblock([&] { done = WriteText(*File, "tail"); },
                       [&] {
                         // Drains exactly the bytes that were filled in. Asking for filled - got
                         // each time keeps the loop from swallowing "tail", which may already
                         // follow them.
                         std::vector<char> drained(filled);
                         uint64_t got = 0;
                         while (got < filled) {
                           pollfd ready{Peer, POLLIN, 0};
                           ASSERT_EQ(poll(&ready, 1, BoundMs), 1);
                           const ssize_t count = read(Peer, drained.data(), filled - got);
                           ASSERT_GT(count, 0);
                           got += static_cast<uint64_t>(count);
                         }
                       });
  EXPECT_EQ(done, 4u);
  EXPECT_FALSE(File->HasError());
  char tail[4];
  pollfd ready{Peer, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, BoundMs), 1);
  ASSERT_EQ(read(Peer, tail, 4), 4);
  EXPECT_EQ(std::string(tail, 4), "tail");
}

// ---- Seeking ----

TEST_F(PosixFileTest, GetSizeKeepsThePosition) {
  std::unique_ptr<posix_file> file = OpenWith("0123456789");
  ASSERT_NE(file, nullptr);
  // Position 4 must survive GetSize: SeekCur(0) reports it again and the next read gives "45".
  // From the end, 10 - 3 is 7.
  EXPECT_EQ(file->SeekSet(4), 4u);
  EXPECT_EQ(file->GetSize(), 10u);
  EXPECT_EQ(file->SeekCur(0), 4u);
  EXPECT_EQ(ReadText(*file, 2), "45");
  EXPECT_EQ(file->SeekEnd(-3), 7u);
  EXPECT_EQ(file->Rewind(), 0u);
  EXPECT_FALSE(file->HasError());
}

TEST_F(PosixFileTest, SeeksActOverAnErrorAndAFailedSeekReplacesIt) {
  std::unique_ptr<posix_file> file = OpenWith("0123456789");
  ASSERT_NE(file, nullptr);
  const Common::Error earlier(0x4000F, TALVERN_LOCATION);
  file->SetLastError(earlier);
  EXPECT_EQ(file->SeekSet(3), 3u);
  EXPECT_EQ(file->SeekCur(2), 5u);
  // Compares nodes, not codes, so that a new error with the same code would be noticed as well.
  EXPECT_EQ(file->GetLastError().GetNode(), earlier.GetNode());

  // A failed seek returns 0, just like a successful seek to the start, so a caller has to ask for
  // the error. This one replaces the earlier error.
  EXPECT_EQ(file->SeekSet(-1), 0u);
  EXPECT_EQ(file->GetLastError().GetCode(), FileErrorSeek);
  EXPECT_EQ(file->GetLastError().GetText(), u"Error occurred while searching in the file.");
  EXPECT_EQ(ErrnoOf(file->GetLastError()), EINVAL);
  EXPECT_STREQ(file->GetLastError().GetNode()->Function, "SeekSet");
  // 10 - 20 lies before the start of the file.
  EXPECT_EQ(file->SeekEnd(-20), 0u);
  EXPECT_STREQ(file->GetLastError().GetNode()->Function, "SeekEnd");
}

// A descriptor that refuses to seek (opened only to name the file) is
// measured with fstat; an offset that carries the sum past the largest
// offset is a failed seek, not an overflow.
TEST_F(PosixFileTest, SeekEndPastTheLargestOffsetOfAMeasuredFileFails) {
  WriteWhole(Path, "0123456789");
  std::unique_ptr<posix_file> file = Open(Path, O_PATH, true);
  ASSERT_NE(file, nullptr);
  // The size of 10 plus INT64_MAX does not fit a signed 64-bit offset.
  EXPECT_EQ(file->SeekEnd(INT64_MAX), 0u);
  EXPECT_EQ(file->GetLastError().GetCode(), FileErrorSeek);
}

TEST_F(PosixFileTest, WhileInErrorReadWriteFlushTruncateLocksAndControlsDoNothing) {
  struct Case {
    const char* Name;
    void (*Call)(posix_file& file);
  };
  const Case cases[] = {
      {"Read", [](posix_file& file) { EXPECT_EQ(ReadText(file, 4), ""); }},
      {"Write", [](posix_file& file) { EXPECT_EQ(WriteText(file, "new"), 0u); }},
      {"Flush", [](posix_file& file) { file.Flush(); }},
      {"Truncate", [](posix_file& file) { file.Truncate(1); }},
      {"LockShared", [](posix_file& file) { file.LockShared(0, 0, false); }},
      {"LockExclusive", [](posix_file& file) { file.LockExclusive(0, 0, false); }},
      {"Unlock", [](posix_file& file) { file.Unlock(0, 0); }},
      {"SAMI",
       [](posix_file& file) {
         control_code_record record{ControlCodeSetAppendMode};
         file.IOCTL(&record);
       }},
      {"UIOC",
       [](posix_file& file) {
         device_request_record record;
         record.Request = 0x1234;
         // Preset so that the check after the call can tell an untouched record from one the
         // request filled in.
         record.Result = 7;
         file.IOCTL(&record.Control);
         EXPECT_EQ(record.Result, 7);
       }},
      {"an unknown code",
       [](posix_file& file) {
         control_code_record record{MakeControlCode("ZZZZ")};
         file.IOCTL(&record);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every case gets a fresh file, so no call sees what an earlier one left behind.
    std::unique_ptr<posix_file> file = OpenWith("old contents");
    ASSERT_NE(file, nullptr);
    const Common::Error earlier(0x4000F, TALVERN_LOCATION);
    file->SetLastError(earlier);
    c.Call(*file);
    EXPECT_EQ(file->GetLastError().GetNode(), earlier.GetNode());
    // The contents would betray a Write or Truncate that went through, and the position below a
    // Read.
    EXPECT_EQ(ReadWhole(Path), "old contents");
    EXPECT_EQ(file->SeekCur(0), 0u);
  }
}

TEST_F(PosixFileTest, TruncateAndFlush) {
  std::unique_ptr<posix_file> file = OpenWith("0123456789");
  ASSERT_NE(file, nullptr);
  file->Truncate(4);
  file->Flush();
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(ReadWhole(Path), "0123");

  std::unique_ptr<posix_file> reader = Open(Path, O_RDONLY, true);
  ASSERT_NE(reader, nullptr);
  // A refused truncation is recorded as a write error; there is no code of its own for it.
  reader->Truncate(1);
  EXPECT_EQ(reader->GetLastError().GetCode(), FileErrorWrite);
  EXPECT_STREQ(reader->GetLastError().GetNode()->Function, "Truncate");
}

// ---- Range locks ----

TEST_F(PosixFileTest, RangeLocksExcludeAnotherOpenOfTheSameProcess) {
  std::unique_ptr<posix_file> first, second;
  ASSERT_NO_FATAL_FAILURE(OpenTwoHolders(first, second));

  // Start and length: this locks bytes 0 to 4. The request for 4 and 5 below overlaps it in byte 4
  // alone, which is enough to refuse it.
  first->LockExclusive(0, 5, false);
  ASSERT_FALSE(first->HasError());
  second->LockShared(4, 2, false);
  EXPECT_EQ(second->GetLastError().GetCode(), FileErrorLockFailed);
  EXPECT_EQ(second->GetLastError().GetText(), u"Failed to lock the file.");
  // The function named is the one that made the error, not the LockShared that was called.
  EXPECT_STREQ(second->GetLastError().GetNode()->Function, "DoLockFileHandle");
  EXPECT_EQ(ErrnoOf(second->GetLastError()), EAGAIN);

  // A range beside the lock is free; releasing the lock frees its range.
  second->SetLastError(Common::NoError);
  // A length of 0 reaches from the start offset to the end of the file, however far it grows. The
  // error was cleared first because locks do nothing while one is set.
  second->LockShared(5, 0, false);
  EXPECT_FALSE(second->HasError());
  first->Unlock(0, 5);
  EXPECT_FALSE(first->HasError());
  // The last argument asks to wait, but first has just released these bytes, so the lock is
  // granted at once.
  second->LockExclusive(0, 5, true);
  EXPECT_FALSE(second->HasError());

  // Shared locks share.
  second->Unlock(0, 0);
  // This works only because second has released everything just before; its exclusive lock on
  // bytes 0 to 4 would refuse a shared lock on the whole file.
  first->LockShared(0, 0, false);
  second->LockShared(0, 0, false);
  EXPECT_FALSE(first->HasError());
  EXPECT_FALSE(second->HasError());
}

// A length the system cannot take as a count of bytes from start must fail,
// not turn into a range that ends at start (the bytes before it).
TEST_F(PosixFileTest, ALengthBeyondTheLargestOffsetIsRefused) {
  std::unique_ptr<posix_file> first, second;
  ASSERT_NO_FATAL_FAILURE(OpenTwoHolders(first, second));
  // Byte 9 lies right before the start of 10 used below, so its lock shows whether a range has
  // wrongly turned backwards.
  second->LockExclusive(9, 1, false);
  ASSERT_FALSE(second->HasError());

  // Taken as signed, UINT64_MAX is -1, and a negative length describes the bytes before the start:
  // from 10 that is byte 9. A length of 2^63 would become the most negative offset.
  for (const uint64_t length : {UINT64_MAX, uint64_t{1} << 63}) {
    SCOPED_TRACE(length);
    first->LockExclusive(10, length, false);
    EXPECT_EQ(first->GetLastError().GetCode(), FileErrorLockFailed);
    EXPECT_EQ(ErrnoOf(first->GetLastError()), EOVERFLOW);
    first->SetLastError(Common::NoError);
    // Nor may an unlock reach the lock another open holds before start.
    second->Unlock(10, length);
    EXPECT_EQ(second->GetLastError().GetCode(), FileErrorLockFailed);
    second->SetLastError(Common::NoError);
    // That first is refused here proves that second still holds byte 9 after its failed unlock.
    first->LockShared(9, 1, false);
    EXPECT_EQ(first->GetLastError().GetCode(), FileErrorLockFailed);
    first->SetLastError(Common::NoError);
  }
}

TEST_F(PosixFileTest, RangeLocksExcludeAnotherProcess) {
  WriteWhole(Path, "0123456789");
  int toParent[2];
  int toChild[2];
  // One pipe for each direction: the child reports that it holds the lock, and the parent tells it
  // when to let go.
  ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Only system calls here: holds an exclusive lock on the whole file
    // until told to go, then lets it go a moment later.
    alarm(30);
    // Each side closes the ends it does not use. Otherwise it would hold the other's pipe open
    // itself and never see the end of file when that side is gone.
    close(toParent[0]);
    close(toChild[1]);
    const int descriptor = open(Path.c_str(), O_RDWR | O_CLOEXEC);
    // Zeroed, so start and length are both 0, which covers the whole file.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (descriptor == -1 || fcntl(descriptor, F_OFD_SETLK, &lock) != 0 ||
        write(toParent[1], "L", 1) != 1) {
      _exit(1);
    }
    char go;
    (void)!read(toChild[0], &go, 1);
    // Keeps the lock for another 100 ms, so that the parent is likely to be waiting in
    // LockExclusive by then. Exiting closes the descriptor and so drops the lock.
    usleep(100000);
    _exit(0);
  }
  close(toParent[1]);
  close(toChild[0]);
  // Also false when the child exits early: the pipe then ends and read returns 0.
  const bool locked = AwaitByte(toParent[0]);

  std::unique_ptr<posix_file> file = Open(Path, O_RDWR, true);
  // A failed setup skips the checks but not the clean-up, so the child is still released and
  // waited for; the failure itself is reported at the end.
  if (locked && file) {
    file->LockShared(2, 1, false);
    EXPECT_EQ(file->GetLastError().GetCode(), FileErrorLockFailed);
    EXPECT_EQ(file->GetLastError().GetText(), u"Failed to lock the file.");
    EXPECT_EQ(ErrnoOf(file->GetLastError()), EAGAIN);
    file->SetLastError(Common::NoError);

    Common::Error error;
    EXPECT_EQ(Open(Path, O_WRONLY | O_TRUNC, false, &error), nullptr);
    EXPECT_EQ(error.GetCode(), FileErrorAccessDenied);
    EXPECT_EQ(ReadWhole(Path), "0123456789");

    // A waiting lock is granted once the child has let its lock go.
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    // Waits for a lock on the whole file, which only the child's exit makes possible.
    file->LockExclusive(0, 0, true);
    EXPECT_FALSE(file->HasError());
  }
  // If "g" was not sent, closing this end makes the child's read return, so waitpid below does not
  // wait for the alarm.
  close(toChild[1]);
  close(toParent[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(locked);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- Control codes ----

TEST_F(PosixFileTest, DeviceRequestsReportInTheRecordOnly) {
  std::unique_ptr<posix_file> file = OpenWith("0123456789");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->SeekSet(3), 3u);

  int remaining = -1;
  device_request_record asked;
  asked.Request = FIONREAD;
  asked.Argument = reinterpret_cast<uintptr_t>(&remaining);
  // Preset to show that a successful request leaves ErrorNumber alone.
  asked.ErrorNumber = 99;
  file->IOCTL(&asked.Control);
  EXPECT_EQ(asked.Result, 0);
  EXPECT_EQ(asked.ErrorNumber, 99);
  // FIONREAD gives the bytes from the position to the end: 10 - 3 is 7.
  EXPECT_EQ(remaining, 7);

  device_request_record failing;
  failing.Request = 0x7fff1234;
  file->IOCTL(&failing.Control);
  // The failure goes into the record as -1 and an errno, while the file itself stays free of
  // error, so callers have to look at the record.
  EXPECT_EQ(failing.Result, -1);
  EXPECT_EQ(failing.ErrorNumber, ENOTTY);
  EXPECT_FALSE(file->HasError());
}

TEST_F(PosixFileTest, AppendModeMakesWritesAppend) {
  std::unique_ptr<posix_file> file = OpenWith("abc");
  ASSERT_NE(file, nullptr);
  control_code_record append{ControlCodeSetAppendMode};
  file->IOCTL(&append);
  EXPECT_FALSE(file->HasError());
  // The position is back at 0, so a plain write would give "dec"; in append mode the system moves
  // each write to the end and the result is "abcde".
  EXPECT_EQ(file->Rewind(), 0u);
  EXPECT_EQ(WriteText(*file, "de"), 2u);
  EXPECT_EQ(ReadWhole(Path), "abcde");
}

TEST_F(PosixFileTest, FileTimesBeforeAndAfter1970) {
  std::unique_ptr<posix_file> file = OpenWith("abc");
  ASSERT_NE(file, nullptr);
  struct Case {
    int64_t Modification, Access;
    time_t ModificationSeconds;
    long ModificationNanoseconds;
    time_t AccessSeconds;
    long AccessNanoseconds;
  };
  // Times are in milliseconds and round down to whole seconds, since the nanoseconds may not be
  // negative: -1500 is -2 s plus 500 ms, and -1 is -1 s plus 999 ms.
  const Case cases[] = {
      {-1500, 1234567, -2, 500000000, 1234, 567000000},
      {-1000, -1, -1, 0, -1, 999000000},
      {1700000000123, 0, 1700000000, 123000000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Modification);
    set_file_times_record times;
    times.ModificationTime = c.Modification;
    // A garbage value that must change neither of the two times.
    times.NotRead = 0xDEADBEEF;
    times.AccessTime = c.Access;
    file->IOCTL(&times.Control);
    ASSERT_FALSE(file->HasError());
    struct stat status {};
    ASSERT_EQ(stat(Path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, c.ModificationSeconds);
    EXPECT_EQ(status.st_mtim.tv_nsec, c.ModificationNanoseconds);
    EXPECT_EQ(status.st_atim.tv_sec, c.AccessSeconds);
    EXPECT_EQ(status.st_atim.tv_nsec, c.AccessNanoseconds);
  }
}

TEST_F(PosixFileTest, ReleasingARangeFreesItsStorageAndKeepsTheSize) {
  std::unique_ptr<posix_file> file = OpenWith(std::string(1 << 20, 'x'));
  ASSERT_NE(file, nullptr);
  // A file system may allocate blocks only when data is written back; without the flush, the count
  // taken next could be too low to show a drop.
  file->Flush();
  struct stat before {};
  ASSERT_EQ(stat(Path.c_str(), &before), 0);
  release_range_record range;
  range.Offset = 0;
  range.Length = 1 << 20;
  file->IOCTL(&range.Control);
  // EOPNOTSUPP has its own file code, so a file system without hole punching can be told from a
  // real failure.
  if (file->GetLastError().GetCode() == FileErrorNotSupported) {
    GTEST_SKIP() << "the temporary directory's file system punches no holes";
  }
  ASSERT_FALSE(file->HasError());
  struct stat after {};
  ASSERT_EQ(stat(Path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 1 << 20);
  // Fewer blocks but the same size: the range has become a hole, which reads as zeros.
  EXPECT_LT(after.st_blocks, before.st_blocks);
  EXPECT_EQ(ReadText(*file, 4), std::string(4, '\0'));

  // A descriptor that cannot write cannot release.
  std::unique_ptr<posix_file> reader = Open(Path, O_RDONLY, true);
  ASSERT_NE(reader, nullptr);
  reader->IOCTL(&range.Control);
  EXPECT_EQ(reader->GetLastError().GetCode(), FileErrorWrite);
  EXPECT_EQ(ErrnoOf(reader->GetLastError()), EBADF);
}

TEST_F(PosixFileTest, InodeFlagsOfADeviceThatHasNoneFailAsAWrite) {
  std::unique_ptr<posix_file> device = Open("/dev/null", O_RDONLY, true);
  ASSERT_NE(device, nullptr);
  inode_flags_record flags;
  // Preset to a value that must survive the failed request. The error is a write error even though
  // the request only reads.
  flags.Flags = 0x55;
  device->IOCTL(&flags.Control);
  EXPECT_EQ(device->GetLastError().GetCode(), FileErrorWrite);
  EXPECT_EQ(device->GetLastError().GetText(), u"Error occurred while writing to the file.");
  EXPECT_EQ(ErrnoOf(device->GetLastError()), ENOTTY);
  EXPECT_EQ(flags.Flags, 0x55u);
}

TEST_F(PosixFileTest, InodeFlagsAreReadAndSet) {
  std::unique_ptr<posix_file> file = OpenWith("abc");
  ASSERT_NE(file, nullptr);
  inode_flags_record flags;
  file->IOCTL(&flags.Control);
  if (file->HasError()) {
    // A file system without inode flags.
    EXPECT_EQ(file->GetLastError().GetCode(), FileErrorWrite);
    GTEST_SKIP() << "the temporary directory's file system has no inode flags";
  }
  set_inode_flags_record noDump;
  // Adds one bit to the flags just read, because setting replaces the whole set and would
  // otherwise clear the others.
  noDump.Flags = flags.Flags | FS_NODUMP_FL;
  file->IOCTL(&noDump.Control);
  ASSERT_FALSE(file->HasError());
  inode_flags_record after;
  file->IOCTL(&after.Control);
  EXPECT_EQ(after.Flags & FS_NODUMP_FL, static_cast<uint32_t>(FS_NODUMP_FL));

  if (geteuid() != 0) {
    GTEST_SKIP() << "setting the immutable flag needs root";
  }
  set_inode_flags_record immutable;
  immutable.Flags = after.Flags | FS_IMMUTABLE_FL;
  file->IOCTL(&immutable.Control);
  if (file->HasError()) {
    GTEST_SKIP() << "the immutable flag is refused here";
  }
  Common::Error error;
  // Opening an immutable file for writing fails with EPERM even for root, so this is refused
  // although permissions allow it.
  std::unique_ptr<posix_file> writer = Open(Path, O_WRONLY, true, &error);
  // Cleared before anything is checked, so that the directory can go.
  set_inode_flags_record mutableAgain;
  // Goes through the descriptor opened before the flag was set, as the file can no longer be
  // opened for writing. It restores the flags read earlier, without the immutable bit.
  mutableAgain.Flags = after.Flags;
  file->IOCTL(&mutableAgain.Control);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(writer, nullptr);
  EXPECT_EQ(error.GetCode(), FileErrorAccessDenied);
  EXPECT_EQ(ErrnoOf(error), EPERM);
}

TEST(DeviceSector, BlocksSmallerThanASectorHaveNoPlace) {
  // The first argument is the block size. Below 512 bytes a block holds no whole sector, so there
  // is no place to give.
  EXPECT_FALSE(PlaceSector(0, 4096).has_value());
  EXPECT_FALSE(PlaceSector(511, 4096).has_value());
}

TEST(DeviceSector, SectorsPastTwoTebibytesNeedMoreThan32Bits) {
  // Block 3, sector 5 within it; the 7 bytes left over do not matter, as the place is counted in
  // whole sectors.
  const std::optional<SectorPlace> place = PlaceSector(4096, 3 * 4096 + 5 * 512 + 7);
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->SectorsPerBlock, 8u);
  EXPECT_EQ(place->BlockIndex, 3u);
  EXPECT_EQ(place->SectorInBlock, 5u);
  // 0x20000000 blocks of 8 sectors make 0x100000000, already past 32 bits, and sector 5 is added
  // to that. A 32-bit product would have come out as 5.
  EXPECT_EQ(DeviceSector(*place, 0x20000000), 0x100000005ull);
  EXPECT_EQ(DeviceSector(*place, 0xFFFFFFFF), 8ull * 0xFFFFFFFF + 5);
  // Device block 0 stands for a hole, which has no sector on the device.
  EXPECT_EQ(DeviceSector(*place, 0), UINT64_MAX);
}

TEST_F(PosixFileTest, TheSectorOfThePositionAndOfAHole) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "asking for device blocks needs root";
  }
  std::unique_ptr<posix_file> file = Open(Path, O_RDWR | O_CREAT, true);
  ASSERT_NE(file, nullptr);
  // Data in the first two blocks, a hole after them.
  EXPECT_EQ(WriteText(*file, std::string(8192, 'd')), 8192u);
  // Growing the file to 1 MiB writes no data, so everything after the first 8192 bytes stays a
  // hole.
  file->Truncate(1 << 20);
  file->Flush();
  // The block size and the device block of the file's second block, asked
  // for here directly.
  const int raw = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_NE(raw, -1);
  int blockSize = 0;
  // FIBMAP uses one integer both ways: the index of the file's block goes in, here 1 for the
  // second, and the device's block number comes out.
  int deviceBlock = 1;
  const bool asked = ioctl(raw, FIGETBSZ, &blockSize) == 0 && ioctl(raw, FIBMAP, &deviceBlock) == 0;
  close(raw);
  if (!asked && errno == EPERM) {
    GTEST_SKIP() << "asking for device blocks needs CAP_SYS_RAWIO";
  }
  ASSERT_TRUE(asked) << strerror(errno);
  ASSERT_EQ(blockSize, 4096) << "the expected values below assume 4 KiB blocks";

  // Byte 5123 lies in the file's second block, 3 bytes into its sector 2. The expected sector is
  // thus 8 times the device block plus 2, and 6 of the 8 sectors remain, that one included.
  file->SeekSet(4096 + 2 * 512 + 3);
  get_sector_record sector;
  // Preset to a nonzero value to show that the request clears it.
  sector.Flag = 7;
  file->IOCTL(&sector.Control);
  ASSERT_FALSE(file->HasError());
  EXPECT_EQ(sector.Sector, 8 * static_cast<uint64_t>(deviceBlock) + 2);
  EXPECT_EQ(sector.Count, 6u);
  EXPECT_EQ(sector.Flag, 0);
  // Asking for the sector must not move the position.
  EXPECT_EQ(file->SeekCur(0), 4096u + 2 * 512 + 3);

  // Inside the hole, in sector 1 of its block: there is no device sector to report, but the count
  // still gives the 7 sectors left in the block.
  file->SeekSet(512 * 1024 + 512);
  file->IOCTL(&sector.Control);
  ASSERT_FALSE(file->HasError());
  EXPECT_EQ(sector.Sector, UINT64_MAX);
  EXPECT_EQ(sector.Count, 7u);
}

}  // namespace
