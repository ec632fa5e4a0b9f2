#include "network/socket_stopper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/assertion_log.h"
#include "testing/socket_test_support.h"

namespace {

using NetworkTesting::BackgroundCall;
using NetworkTesting::ConnectedPair;
using NetworkTesting::PairKind;

// Our end of a socketpair, non-blocking, with its own send buffer filled, so
// that it is never ready for writing and only ready for reading once the
// peer writes.
struct IdleSocket {
  ConnectedPair Pair = NetworkTesting::MakeConnectedPair(PairKind::SocketPair);
  IdleSocket() { NetworkTesting::FillSendBuffer(Pair.Ours.Get()); }
  int Get() const { return Pair.Ours.Get(); }
};

TEST(SocketStopper, StopIsConsumedByTheWaitThatSeesIt) {
  IdleSocket socket;
  SocketStopper stopper;
  stopper.Wake(true);
  stopper.Wake(true);
  EXPECT_EQ(stopper.Wait(socket.Get(), SocketStopper::READ), SocketStopper::WAIT_STOPPED);
  // Both bytes were drained with the request: the next wait blocks.
  BackgroundCall<SocketStopper::Result> wait(
      [&] { return stopper.Wait(socket.Get(), SocketStopper::READ); }, [&] { stopper.Wake(true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(wait.StillRunning());
  stopper.Wake(false);
  EXPECT_EQ(wait.Finish(), std::optional(SocketStopper::WAIT_WOKEN));
}

TEST(SocketStopper, ReadySocketEndsTheWait) {
  IdleSocket socket;
  SocketStopper stopper;
  ASSERT_TRUE(NetworkTesting::SendAll(socket.Pair.Peer.Get(), "r", 1));
  EXPECT_EQ(stopper.Wait(socket.Get(), SocketStopper::READ), SocketStopper::WAIT_READY);
  ConnectedPair writable = NetworkTesting::MakeConnectedPair(PairKind::SocketPair);
  EXPECT_EQ(stopper.Wait(writable.Ours.Get(), SocketStopper::WRITE), SocketStopper::WAIT_READY);
}

TEST(SocketStopper, AnUnknownModeAssertsAndWaitsForWriting) {
  Testing::AssertionLog log;
  ConnectedPair writable = NetworkTesting::MakeConnectedPair(PairKind::SocketPair);
  SocketStopper stopper;
  EXPECT_EQ(stopper.Wait(writable.Ours.Get(), 7), SocketStopper::WAIT_READY);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"mode == READ || mode == WRITE"});
}

TEST(SocketStopperPair, StopFailsOneWaitOfEachDirection) {
  IdleSocket socket;
  SocketStopperPair pair;
  EXPECT_TRUE(pair.Stop());
  EXPECT_FALSE(pair.WaitReady(socket.Get(), SocketStopper::WRITE));
  EXPECT_FALSE(pair.WaitReady(socket.Get(), SocketStopper::READ));
  ASSERT_TRUE(NetworkTesting::SendAll(socket.Pair.Peer.Get(), "r", 1));
  EXPECT_TRUE(pair.WaitReady(socket.Get(), SocketStopper::READ));
}

TEST(SocketStopperPair, BreakFailsEveryWriterButOnlyWakesAReader) {
  IdleSocket socket;
  SocketStopperPair pair;
  BackgroundCall<bool> reader([&] { return pair.WaitReady(socket.Get(), SocketStopper::READ); },
                              [&] { pair.Stop(); });
  BackgroundCall<bool> writer([&] { return pair.WaitReady(socket.Get(), SocketStopper::WRITE); },
                              [&] { pair.Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(reader.StillRunning());
  ASSERT_TRUE(writer.StillRunning());
  pair.Break();
  EXPECT_EQ(reader.Finish(), std::optional(true));
  EXPECT_EQ(writer.Finish(), std::optional(false));
  // A later writer fails at once, even on a socket ready for writing.
  ConnectedPair writable = NetworkTesting::MakeConnectedPair(PairKind::SocketPair);
  EXPECT_FALSE(pair.WaitReady(writable.Ours.Get(), SocketStopper::WRITE));
  // A later reader waits for the socket as before.
  ASSERT_TRUE(NetworkTesting::SendAll(socket.Pair.Peer.Get(), "r", 1));
  EXPECT_TRUE(pair.WaitReady(socket.Get(), SocketStopper::READ));
}

TEST(SocketStopperPair, BreakClearsAPendingStop) {
  IdleSocket socket;
  SocketStopperPair pair;
  pair.Stop();
  pair.Break();
  // Woken, not stopped: the reader may go on.
  EXPECT_TRUE(pair.WaitReady(socket.Get(), SocketStopper::READ));
}

// Stops with nobody waiting fill the self-pipes; a blocking write end would
// then hold the stopping thread for good. The child gives up after a while.
TEST(SocketStopperPairDeathTest, StopNeverBlocksOnAFullSelfPipe) {
  EXPECT_EXIT(
      {
        alarm(10);
        IdleSocket socket;
        SocketStopperPair pair;
        // More stops than a pipe holds bytes.
        for (int i = 0; i < 100000; ++i) {
          pair.Stop();
        }
        pair.Break();
        pair.Stop();
        // One wait drains everything and consumes the request.
        const bool stopped = !pair.WaitReady(socket.Get(), SocketStopper::READ);
        const bool sent = NetworkTesting::SendAll(socket.Pair.Peer.Get(), "r", 1);
        const bool readyAfter = pair.WaitReady(socket.Get(), SocketStopper::READ);
        std::_Exit(stopped && sent && readyAfter ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
