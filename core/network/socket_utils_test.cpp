/*
 * Checks the basic behaviour of the socket helpers by reading the descriptor flags back with fcntl
 * after each call. Descriptors come from CreateSocket or from a connected pair. Each helper also
 * gets a descriptor it cannot use, to show how it reports failure.
 */
#include "network/socket_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "testing/socket_test_support.h"

namespace {

using NetworkTesting::Descriptor;

TEST(CreateSocket, MakesACloseOnExecSocket) {
  EXPECT_TRUE(InitNetwork());
  Descriptor socket(CreateSocket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(socket.Get(), -1);
  EXPECT_NE(fcntl(socket.Get(), F_GETFD) & FD_CLOEXEC, 0);
  // No address family has the number -1, so socket fails and its result is passed through.
  EXPECT_EQ(CreateSocket(-1, SOCK_STREAM, 0), -1);
}

TEST(SetCloseOnExec, MarksTheDescriptorAndPassesItOn) {
  NetworkTesting::ConnectedPair pair =
      NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
  const int fd = pair.Ours.Get();
  ASSERT_EQ(fcntl(fd, F_SETFD, 0), 0);
  EXPECT_EQ(SetCloseOnExec(fd), fd);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(SetCloseOnExec(-1), -1);
}

TEST(SetNonBlocking, SwitchesTheFlagBothWays) {
  NetworkTesting::ConnectedPair pair =
      NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
  const int fd = pair.Ours.Get();
  const auto nonBlocking = [fd] { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; };
  struct Step {
    bool On;
    bool Result;
    bool After;
  };
  // The second true finds the flag set and must still answer true.
  const Step steps[] = {{false, true, false}, {true, true, true}, {true, true, true},
                        {false, true, false}};
  for (const Step& step : steps) {
    EXPECT_EQ(SetNonBlocking(fd, step.On), step.Result);
    EXPECT_EQ(nonBlocking(), step.After);
  }
  EXPECT_FALSE(SetNonBlocking(-1, true));
  // A descriptor that is not open has no flags to read.
  const int closed = pair.Peer.Release();
  close(closed);
  EXPECT_FALSE(SetNonBlocking(closed, true));
}

}  // namespace
