// The files of the Linux support library, above all its range locks: they
// belong to an open file, so that two opens in one process exclude each
// other and closing one descriptor leaves the locks of another alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "linux_support.h"
#include "testing/gate.h"
#include "testing/temp_dir.h"

namespace {

using std::chrono::milliseconds;

// One open of a file, read and write, created when missing.
class File {
 public:
  explicit File(const std::string& path)
      : Descriptor(DodovAzOpen(path.c_str(), O_RDWR | O_CREAT, 0600)) {}
  ~File() { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int Get() const { return Descriptor; }
  void Close() {
    if (Descriptor != -1) {
      DodovAzClose(Descriptor);
      Descriptor = -1;
    }
  }

 private:
  int Descriptor;
};

int RangeLock(const File& file, short type, bool wait, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  lock.l_pid = 0;
  return DodovAzRangeLock(file.Get(), wait ? F_SETLKW : F_SETLK, &lock);
}

bool IsConflict(int error) { return error == EAGAIN || error == EACCES; }

// A forked child that runs body and exits with its result; the two sides
// pass single bytes over a socket pair. Every wait of the parent is bounded,
// and a child that is still running when the object goes is killed.
class Child {
 public:
  explicit Child(const std::function<int(int socket)>& body) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      return;
    }
    Pid = fork();
    if (Pid == 0) {
      close(sockets[0]);
      _exit(body(sockets[1]));
    }
    close(sockets[1]);
    Socket = sockets[0];
  }
  ~Child() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
    if (Socket != -1) {
      close(Socket);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return Pid > 0 && Socket != -1; }
  bool Send(char byte) { return write(Socket, &byte, 1) == 1; }
  // The child's next byte, or nothing when it sends none within the bound.
  std::optional<char> Receive(milliseconds bound = Testing::WaitBound) {
    pollfd ready{Socket, POLLIN, 0};
    char byte = 0;
    if (poll(&ready, 1, static_cast<int>(bound.count())) == 1 && read(Socket, &byte, 1) == 1) {
      return byte;
    }
    return std::nullopt;
  }
  // The child's exit code, or -1 when it does not exit within the bound.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + Testing::WaitBound;
    // The child's end of the socket closes as it exits; bytes it sent before
    // that are passed over.
    bool exiting = false;
    while (!exiting && std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{Socket, POLLIN, 0};
      char ignored = 0;
      if (poll(&ready, 1, static_cast<int>(left.count()) + 1) != 1) {
        break;
      }
      exiting = read(Socket, &ignored, 1) <= 0;
    }
    int status = 0;
    if (!exiting || waitpid(Pid, &status, 0) != Pid) {
      return -1;
    }
    Pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t Pid = -1;
  int Socket = -1;
};

bool SendByte(int socket, char byte) { return write(socket, &byte, 1) == 1; }
bool ReceiveByte(int socket, char expected) {
  char byte = 0;
  return read(socket, &byte, 1) == 1 && byte == expected;
}

TEST(DodovAzFiles, OpenIsAlwaysCloseOnExecAndReportsFailuresInErrno) {
  Testing::TempDir dir;
  const int descriptor = DodovAzOpen((dir / "file").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(descriptor, -1) << errno;
  EXPECT_EQ(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(DodovAzClose(descriptor), 0);
  EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);

  errno = 0;
  EXPECT_EQ(DodovAzOpen((dir / "missing").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(DodovAzRangeLock, TwoOpensInOneProcessExcludeEachOther) {
  struct Case {
    short held;
    short asked;
    bool granted;
  };
  const Case cases[] = {
      {F_WRLCK, F_WRLCK, false},
      {F_RDLCK, F_WRLCK, false},
      {F_WRLCK, F_RDLCK, false},
      {F_RDLCK, F_RDLCK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << ", asked " << c.asked);
    Testing::TempDir dir;
    File holder(dir / "file");
    File other(dir / "file");
    ASSERT_EQ(RangeLock(holder, c.held, false, 0, 0), 0) << errno;
    errno = 0;
    if (c.granted) {
      EXPECT_EQ(RangeLock(other, c.asked, false, 0, 0), 0) << errno;
    } else {
      EXPECT_EQ(RangeLock(other, c.asked, false, 0, 0), -1);
      EXPECT_TRUE(IsConflict(errno)) << errno;
      ASSERT_EQ(RangeLock(holder, F_UNLCK, false, 0, 0), 0) << errno;
      EXPECT_EQ(RangeLock(other, c.asked, false, 0, 0), 0) << errno;
    }
  }
}

TEST(DodovAzRangeLock, UnlockingPartOfARangeFreesThatPartOnly) {
  Testing::TempDir dir;
  File holder(dir / "file");
  File other(dir / "file");
  ASSERT_EQ(RangeLock(holder, F_WRLCK, false, 0, 100), 0) << errno;
  ASSERT_EQ(RangeLock(holder, F_UNLCK, false, 20, 10), 0) << errno;
  // Length 0 reaches to the end, however far the file grows.
  ASSERT_EQ(RangeLock(holder, F_WRLCK, false, 200, 0), 0) << errno;

  struct Probe {
    off_t start;
    off_t length;
    bool granted;
  };
  const Probe probes[] = {
      {20, 10, true}, {10, 10, false},  {30, 10, false}, {19, 2, false},
      {29, 2, false}, {100, 100, true}, {150, 0, false}, {off_t{1} << 40, 1, false},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(testing::Message() << "range " << probe.start << "+" << probe.length);
    errno = 0;
    const int result = RangeLock(other, F_WRLCK, false, probe.start, probe.length);
    if (probe.granted) {
      EXPECT_EQ(result, 0) << errno;
      EXPECT_EQ(RangeLock(other, F_UNLCK, false, probe.start, probe.length), 0) << errno;
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(IsConflict(errno)) << errno;
    }
  }
}

// A child's try for the whole file without waiting: 0 when granted, 1 when
// refused for the conflict, 2 on any other failure.
int TryWholeFile(const std::string& path) {
  File own(path);
  if (RangeLock(own, F_WRLCK, false, 0, 0) == 0) {
    return 0;
  }
  return IsConflict(errno) ? 1 : 2;
}

TEST(DodovAzRangeLock, ALockOutlivesTheCloseOfAnotherOpenOfTheFile) {
  Testing::TempDir dir;
  File holder(dir / "file");
  ASSERT_EQ(RangeLock(holder, F_WRLCK, false, 0, 0), 0) << errno;
  {
    File reader(dir / "file");
    ASSERT_NE(reader.Get(), -1);
  }
  Child child([&](int) { return TryWholeFile(dir / "file"); });
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 1) << "the child was not refused";
}

TEST(DodovAzRangeLock, AForkedChildIsRefusedUntilTheParentReleases) {
  for (const bool byClosing : {false, true}) {
    SCOPED_TRACE(byClosing ? "released by closing" : "released by unlocking");
    Testing::TempDir dir;
    File holder(dir / "file");
    ASSERT_EQ(RangeLock(holder, F_WRLCK, false, 0, 0), 0) << errno;
    Child child([&](int parent) {
      // The inherited descriptor shares the parent's open file, and with it
      // the lock, which would outlive the parent's close.
      close(holder.Get());
      if (TryWholeFile(dir / "file") != 1) {
        return 10;
      }
      if (!SendByte(parent, 'r') || !ReceiveByte(parent, 'g')) {
        return 11;
      }
      return TryWholeFile(dir / "file");
    });
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.Receive(), 'r');
    if (byClosing) {
      holder.Close();
    } else {
      ASSERT_EQ(RangeLock(holder, F_UNLCK, false, 0, 0), 0) << errno;
    }
    ASSERT_TRUE(child.Send('g'));
    EXPECT_EQ(child.Wait(), 0);
  }
}

void IgnoreAlarm(int) {}

TEST(DodovAzRangeLock, AWaitingLockIsGrantedWhenReleasedAndSignalsDoNotEndTheWait) {
  Testing::TempDir dir;
  File holder(dir / "file");
  ASSERT_EQ(RangeLock(holder, F_WRLCK, false, 0, 0), 0) << errno;
  Child child([&](int parent) {
    close(holder.Get());
    File own(dir / "file");
    // Signals every 2 ms, whose handler does not restart the call it breaks.
    struct sigaction action {};
    action.sa_handler = &IgnoreAlarm;
    const itimerval every2ms{{0, 2000}, {0, 2000}};
    if (sigaction(SIGALRM, &action, nullptr) != 0 ||
        setitimer(ITIMER_REAL, &every2ms, nullptr) != 0 || !SendByte(parent, 'w')) {
      return 10;
    }
    const bool granted = RangeLock(own, F_WRLCK, true, 0, 0) == 0;
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    return SendByte(parent, granted ? 'g' : 'f') ? 0 : 11;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(child.Receive(), 'w');
  // While the lock is held the child waits, through many signals.
  EXPECT_EQ(child.Receive(milliseconds(200)), std::nullopt);
  ASSERT_EQ(RangeLock(holder, F_UNLCK, false, 0, 0), 0) << errno;
  EXPECT_EQ(child.Receive(), 'g');
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
