// The descriptor helpers: new sockets are close-on-exec, and the flag
// helpers change their one flag and nothing else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "network/socket_utils.h"
#include "testing/socket_test_support.h"
#include "testing/temp_dir.h"

namespace {

using NetworkTesting::Descriptor;

// Runs CreateSocket over combinations that must work and two that must fail, and reads each result
// back through fcntl and getsockopt instead of relying on the returned number alone.
TEST(CreateSocketContract, EverySocketItMakesIsCloseOnExec) {
  struct Case {
    const char* Name;
    int Family, Type;
    bool Made;
  };
  const Case cases[] = {
      {"ipv4 stream", AF_INET, SOCK_STREAM, true},
      {"ipv6 stream", AF_INET6, SOCK_STREAM, true},
      {"unix stream", AF_UNIX, SOCK_STREAM, true},
      {"unix datagram", AF_UNIX, SOCK_DGRAM, true},
      {"unknown family", 250, SOCK_STREAM, false},
      {"unknown type", AF_INET, 99, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The probe calls socket directly, so a machine without IPv6 skips the case, while a fault in
    // CreateSocket itself still fails it.
    if (c.Family == AF_INET6) {
      Descriptor probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (probe.Get() == -1) {
        continue;  // no IPv6 on this machine
      }
    }
    // Cleared so that a value left by an earlier call cannot satisfy the check for a non-zero
    // errno below.
    errno = 0;
    Descriptor made(CreateSocket(c.Family, c.Type, 0));
    EXPECT_EQ(made.Get() != -1, c.Made);
    if (made.Get() == -1) {
      EXPECT_NE(errno, 0);
      continue;
    }
    EXPECT_NE(fcntl(made.Get(), F_GETFD) & FD_CLOEXEC, 0);
    int type = 0;
    socklen_t length = sizeof type;
    ASSERT_EQ(getsockopt(made.Get(), SOL_SOCKET, SO_TYPE, &type, &length), 0);
    // SO_TYPE reports the bare type without the SOCK_CLOEXEC bit that CreateSocket adds, so it can
    // be compared with the requested one.
    EXPECT_EQ(type, c.Type);
    EXPECT_EQ(fcntl(made.Get(), F_GETFL) & O_NONBLOCK, 0) << "blocking until asked otherwise";
  }
}

TEST(SetCloseOnExecContract, MarksAndReturnsTheDescriptor) {
  NetworkTesting::ConnectedPair pair =
      NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
  const int fd = pair.Ours.Get();
  // Starts once without the flag and once with it, so marking a marked descriptor is covered too.
  for (const int before : {0, FD_CLOEXEC}) {
    SCOPED_TRACE(before);
    ASSERT_EQ(fcntl(fd, F_SETFD, before), 0);
    EXPECT_EQ(SetCloseOnExec(fd), fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(SetCloseOnExec(-1), -1);
  // A descriptor that is not open is passed on as it is.
  const int closed = pair.Peer.Release();
  close(closed);
  // The fcntl inside fails on the closed number, but SetCloseOnExec ignores its result and returns
  // the argument.
  EXPECT_EQ(SetCloseOnExec(closed), closed);
}

TEST(SetNonBlockingContract, SwitchesOnlyTheNonBlockingFlag) {
  Testing::TempDir directory;
  // A file opened for appending carries another status flag that must stay.
  const std::string path = directory / "flags";
  Descriptor file(open(path.c_str(), O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_NE(file.Get(), -1);
  NetworkTesting::ConnectedPair pair =
      NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::LoopbackTcp);
  ASSERT_NE(pair.Ours.Get(), -1);
  struct Target {
    const char* Name;
    int Fd;
    int OtherFlags;  // status flags that must survive every switch
  };
  const Target targets[] = {{"file", file.Get(), O_APPEND | O_RDWR}, {"tcp", pair.Ours.Get(), O_RDWR}};
  struct Step {
    bool On;
    bool After;
  };
  // The repeated steps reach the early return of SetNonBlocking, taken when the flag already has
  // the wanted state. On the file the first true sets the flag and the second finds it set.
  const Step steps[] = {{true, true}, {true, true}, {false, false}, {false, false}, {true, true}};
  for (const Target& target : targets) {
    SCOPED_TRACE(target.Name);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.On);
      EXPECT_TRUE(SetNonBlocking(target.Fd, step.On));
      const int flags = fcntl(target.Fd, F_GETFL);
      EXPECT_EQ((flags & O_NONBLOCK) != 0, step.After);
      // O_ACCMODE masks the access mode, so the file must keep O_APPEND and O_RDWR, and the socket
      // O_RDWR with no O_APPEND.
      EXPECT_EQ(flags & (O_APPEND | O_ACCMODE), target.OtherFlags);
      EXPECT_EQ(fcntl(target.Fd, F_GETFD), FD_CLOEXEC) << "descriptor flags are not touched";
    }
  }
  EXPECT_FALSE(SetNonBlocking(-1, true));
  EXPECT_FALSE(SetNonBlocking(-1, false));
  const int closed = pair.Peer.Release();
  close(closed);
  // Here F_GETFL fails, so the answer is false before any F_SETFL; -1 is refused without a system
  // call.
  EXPECT_FALSE(SetNonBlocking(closed, true));
  EXPECT_FALSE(SetNonBlocking(closed, false));
}

}  // namespace
