/*
 * Runs a pipe socket against a raw descriptor on the other end of the connection and checks what
 * each side sees. Calls that may block run in a BackgroundCall, whose second function frees them
 * by shutting the peer down if the expected wake-up fails. The cases cover byte counts of receives
 * cut short, sends of several buffers, a send shutdown that leaves receiving usable, and the
 * handing over of the descriptor. The last test ties the socket's lifetime to the process-wide
 * live set.
 */
#include "network/pipe_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "live_socket_set_internal.h"
#include "network/socket_descriptor.h"
#include "testing/pipe_test_support.h"
#include "testing/socket_test_support.h"

namespace {

using NetworkTesting::BackgroundCall;
using NetworkTesting::Descriptor;

// A receive returns the bytes it placed, so no byte taken from the stream is
// lost when the end of the stream or an interruption cuts it short.
TEST(PipeSocket, ReceiveCountsEveryBytePlaced) {
  // PeerEnds and InterruptAfterSending are the two ways a receive is cut short. With neither set,
  // enough bytes are sent to fill both buffers.
  struct Case {
    const char* Name;
    std::string Sent;
    bool PeerEnds;
    bool InterruptAfterSending;
    size_t Size1;
    size_t Size2;
    bool Partial;
    size_t Expected;
  };
  // For "abcde" into 3 and 5 bytes, the first buffer fills and the second gets 2 before the cut,
  // so 5 is reported. For "ab" the first receive comes up short at 2 and the second buffer is left
  // alone.
  const Case cases[] = {
      {"exact, one buffer", "abcdefgh", false, false, 8, 0, false, 8},
      {"exact, two buffers", "abcdefgh", false, false, 3, 5, false, 8},
      {"partial fills a whole buffer all the same", "abcdefgh", false, false, 3, 5, true, 8},
      {"more sent than asked", "abcdefghij", false, false, 3, 5, false, 8},
      {"end within the first buffer", "ab", true, false, 3, 5, false, 2},
      {"end within the second buffer", "abcde", true, false, 3, 5, false, 5},
      {"interrupted within the first buffer", "ab", false, true, 3, 5, false, 2},
      {"interrupted within the second buffer", "abcde", false, true, 3, 5, false, 5},
      {"interrupted with nothing sent", "", false, true, 3, 5, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
    ASSERT_NE(pair.Stream, nullptr);
    Network::StreamSocket& stream = *pair.Stream;
    ASSERT_TRUE(c.Sent.empty() ||
                NetworkTesting::SendAll(pair.Peer.Get(), c.Sent.data(), c.Sent.size()));
    if (c.PeerEnds) {
      // Ends the peer's sending direction alone; its descriptor stays open, so the background
      // call's fallback can still use it.
      shutdown(pair.Peer.Get(), SHUT_WR);
    }
    // Both buffers lie side by side in one block, the second starting at offset Size1, so the
    // placed bytes can be compared as one string.
    std::vector<char> buffer(c.Size1 + c.Size2);
    BackgroundCall<size_t> receive(
        [&] {
          return stream.Receive(buffer.data(), c.Size1, buffer.data() + c.Size1, c.Size2,
                                c.Partial);
        },
        [&] { shutdown(pair.Peer.Get(), SHUT_RDWR); });
    if (c.InterruptAfterSending) {
      // Gives the receive time to take what was sent and start waiting, so that the interruption
      // cuts it in the middle.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_TRUE(receive.StillRunning());
      stream.Interrupt();
    }
    EXPECT_EQ(receive.Finish(), std::optional<size_t>(c.Expected));
    EXPECT_EQ(std::string(buffer.data(), c.Expected), c.Sent.substr(0, c.Expected));
  }
}

TEST(PipeSocket, SendsItsBuffersInTurnAndNeedsAFirstOne) {
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_NE(pair.Stream, nullptr);
  EXPECT_FALSE(pair.Stream->Send(nullptr, 0, "b", 1, nullptr, 0));
  EXPECT_TRUE(pair.Stream->Send("head", 4, nullptr, 0, "", 0));
  EXPECT_TRUE(pair.Stream->Send("1", 1, "22", 2, "333", 3));
  // The refused send left nothing behind, so the ten bytes are 4 for "head" and 1 + 2 + 3 for the
  // three buffers of the last send.
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 10), "head122333");
}

TEST(PipeSocket, ShutdownSendEndsSendingAndWakesAReceiveOnce) {
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_NE(pair.Stream, nullptr);
  Network::StreamSocket& stream = *pair.Stream;
  char buffer[2];
  BackgroundCall<size_t> receive([&] { return stream.Receive(buffer, 2, nullptr, 0, false); },
                                 [&] { shutdown(pair.Peer.Get(), SHUT_RDWR); });
  // Here the receive is already waiting when the shutdown comes, so it is woken directly and
  // reports 0 bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stream.ShutdownSend();
  EXPECT_EQ(receive.Finish(), std::optional<size_t>(0));
  EXPECT_FALSE(stream.Send("x", 1, nullptr, 0, nullptr, 0));
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), "ok", 2));
  // The wake-up was spent on the first receive, so this one is not cut short.
  EXPECT_EQ(stream.Receive(buffer, 2, nullptr, 0, false), 2u);
}

// The peer learns that nothing more comes, as over any other stream, and may
// still answer.
TEST(PipeSocket, ShutdownSendShowsThePeerTheEndOfTheStream) {
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_NE(pair.Stream, nullptr);
  ASSERT_TRUE(pair.Stream->Send("last", 4, nullptr, 0, nullptr, 0));
  pair.Stream->ShutdownSend();
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 4), "last");
  char byte = 0;
  // This recv may block, and its 0 is the end of the stream, which comes after the bytes sent
  // before the shutdown.
  EXPECT_EQ(recv(pair.Peer.Get(), &byte, 1, 0), 0);
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), "ok", 2));
  char buffer[2];
  EXPECT_EQ(pair.Stream->Receive(buffer, 2, nullptr, 0, false), 2u);
}

TEST(PipeSocket, SerializeWritesTheTagAndHandsTheDescriptorOver) {
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_NE(pair.Stream, nullptr);
  EXPECT_EQ(pair.Stream->GetType(), Network::SocketType::Pipe);
  EXPECT_EQ(pair.Stream->GetImplementation(), nullptr);
  EXPECT_TRUE(pair.Stream->SetNoDelay(true));
  EXPECT_TRUE(pair.Stream->SetKeepAlive());
  std::vector<uint8_t> out{1, 2, 3};
  std::unique_ptr<Network::SocketDescriptor> descriptor;
  pair.Stream->Serialize(out, descriptor);
  EXPECT_EQ(out, std::vector<uint8_t>{4});
  ASSERT_NE(descriptor, nullptr);
  EXPECT_TRUE(descriptor->IsValid());
  // The pipe gave its descriptor away in Serialize, so the socket object remains but can no longer
  // send.
  EXPECT_FALSE(pair.Stream->Send("x", 1, nullptr, 0, nullptr, 0));
}

TEST(PipeSocket, LivesInTheLiveSocketSet) {
  // The set is shared by the whole process, so the test compares against the count at the start
  // instead of a fixed number.
  const size_t before = Network::ProcessLiveSocketSet().Count();
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_NE(pair.Stream, nullptr);
  // The constructor registers the socket and the destructor takes it out again; the peer is a bare
  // descriptor and adds nothing.
  EXPECT_EQ(Network::ProcessLiveSocketSet().Count(), before + 1);
  pair.Stream.reset();
  EXPECT_EQ(Network::ProcessLiveSocketSet().Count(), before);
}

}  // namespace
