// What a pipe socket promises as a stream socket: its type and tag byte,
// sends of up to three buffers that need a first one, receives that fill the
// first buffer and then the second and count every byte placed, and a send
// shutdown that ends sending for good.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/pipe.h"
#include "network/pipe_socket.h"
#include "network/socket_descriptor.h"
#include "network/stream_socket.h"
#include "testing/pipe_test_support.h"
#include "testing/socket_test_support.h"

namespace {

using NetworkTesting::BackgroundCall;
using NetworkTesting::Descriptor;

// A pipe has no socket options to set, so both setters ignore the request and report success; code
// that tunes a stream of unknown type then carries on. A null implementation says that no other
// socket is wrapped inside.
TEST(PipeSocketContract, IsAPipeStreamWithoutImplementation) {
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_TRUE(pair.Stream);
  EXPECT_EQ(pair.Stream->GetType(), Network::SocketType::Pipe);
  // The number itself is pinned, not just the name, because Serialize writes this value as its tag
  // byte.
  EXPECT_EQ(static_cast<uint32_t>(pair.Stream->GetType()), 4u);
  EXPECT_EQ(pair.Stream->GetImplementation(), nullptr);
  EXPECT_TRUE(pair.Stream->SetNoDelay(true));
  EXPECT_TRUE(pair.Stream->SetNoDelay(false));
  EXPECT_TRUE(pair.Stream->SetKeepAlive());
}

// Sizes are kept apart from the pointers so that a case can pair a real pointer with size 0.
// PeerGets holds what reaches the peer, which stays empty when the first buffer is refused.
struct SendCase {
  const char* Name;
  const char* Data1;
  size_t Size1;
  const char* Data2;
  size_t Size2;
  const char* Data3;
  size_t Size3;
  bool Succeeds;
  std::string PeerGets;
};

class PipeSocketSendContract : public ::testing::TestWithParam<SendCase> {};

TEST_P(PipeSocketSendContract, SendsTheBuffersInOrder) {
  const SendCase& c = GetParam();
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_TRUE(pair.Stream);
  EXPECT_EQ(pair.Stream->Send(c.Data1, c.Size1, c.Data2, c.Size2, c.Data3, c.Size3), c.Succeeds);
  // The count comes from PeerGets, so for a refused send it is 0: the later buffers must not slip
  // out once the first has failed.
  ASSERT_TRUE(
      NetworkTesting::WaitUntilWaiting(pair.Peer.Get(), static_cast<int>(c.PeerGets.size())));
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), c.PeerGets.size()), c.PeerGets);
}

// In EmptySecond the pointer to "xx" has size 0, so that buffer is skipped and "ab" plus "f" gives
// "abf". In EmptyFirst the pipe refuses the zero-sized first send, which ends the call before "cd"
// is tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeSocketSendContract,
    ::testing::Values(SendCase{"AllThree", "ab", 2, "cde", 3, "f", 1, true, "abcdef"},
                      SendCase{"FirstOnly", "ab", 2, nullptr, 0, nullptr, 0, true, "ab"},
                      SendCase{"EmptySecond", "ab", 2, "xx", 0, "f", 1, true, "abf"},
                      SendCase{"NullSecond", "ab", 2, nullptr, 0, "f", 1, true, "abf"},
                      SendCase{"EmptyFirst", "ab", 0, "cd", 2, "ef", 2, false, ""},
                      SendCase{"NullFirst", nullptr, 0, "cd", 2, nullptr, 0, false, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// Size2 of 0 makes the test pass a null second buffer. Expected is the sum over both buffers, so 4
// and 6 filled give 10.
struct ReceiveCase {
  const char* Name;
  std::string PeerSends;
  bool PeerCloses;
  size_t Size1;
  size_t Size2;
  bool Partial;
  size_t Expected;
};

class PipeSocketReceiveContract : public ::testing::TestWithParam<ReceiveCase> {};

// Whatever partial says, a pipe socket fills the first buffer and then the
// second; an early end reports the bytes placed.
TEST_P(PipeSocketReceiveContract, CountsTheBytesPlaced) {
  const ReceiveCase& c = GetParam();
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_TRUE(pair.Stream);
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), c.PeerSends.data(), c.PeerSends.size()));
  // Closing the peer does not discard what it already sent: the queued bytes are read first, and
  // the end of the stream follows them.
  if (c.PeerCloses) {
    pair.Peer.Reset();
  }
  std::string one(c.Size1, '\0');
  std::string two(c.Size2, '\0');
  // A receive that wrongly waits for more would hang the test thread, so it runs in the background
  // with an interrupt as the way to free it.
  BackgroundCall<size_t> receive(
      [&] {
        return pair.Stream->Receive(one.data(), one.size(), c.Size2 ? two.data() : nullptr,
                                    two.size(), c.Partial);
      },
      [&] { pair.Stream->Interrupt(); });
  ASSERT_EQ(receive.Finish(), c.Expected);
  EXPECT_EQ((one + two).substr(0, c.Expected), c.PeerSends.substr(0, c.Expected));
}

// FirstThenEnd fills 4 bytes, then the second receive meets the end and adds 0, giving 4. In
// NothingThenEnd the first receive returns 0, so the second buffer is not tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeSocketReceiveContract,
    ::testing::Values(ReceiveCase{"BothBuffers", "abcdefghij", false, 4, 6, false, 10},
                      ReceiveCase{"BothBuffersPartial", "abcdefghij", false, 4, 6, true, 10},
                      ReceiveCase{"FirstOnly", "abcd", false, 4, 0, false, 4},
                      ReceiveCase{"FirstThenEnd", "abcd", true, 4, 6, false, 4},
                      ReceiveCase{"NothingThenEnd", "", true, 4, 6, false, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PipeSocketContract, AnInterruptedReceiveReportsTheFirstBufferPlaced) {
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_TRUE(pair.Stream);
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), "abcd", 4));
  char one[4];
  char two[6];
  // The fallback closes the peer instead of interrupting, because Interrupt is what is being
  // tested here.
  BackgroundCall<size_t> receive([&] { return pair.Stream->Receive(one, 4, two, 6, false); },
                                 [&] { pair.Peer.Reset(); });
  // The four queued bytes fill the first buffer at once; still running after the pause means the
  // call is waiting for the second buffer's six.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(receive.StillRunning());
  EXPECT_TRUE(pair.Stream->Interrupt());
  // The interrupted second receive placed nothing, so the result is 4 + 0 and the bytes already
  // taken are not lost.
  EXPECT_EQ(receive.Finish(), 4u);
  EXPECT_EQ(std::string(one, 4), "abcd");
}

TEST(PipeSocketContract, AnInterruptWakesASendBlockedOnAFullSocket) {
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_TRUE(pair.Stream);
  // Nobody reads on the peer's side, and 8 MiB is meant to exceed what the connection buffers, so
  // the send has to wait for room.
  const std::string data(8 * 1024 * 1024, 's');
  BackgroundCall<bool> send(
      [&] { return pair.Stream->Send(data.data(), data.size(), nullptr, 0, nullptr, 0); },
      [&] { pair.Peer.Reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(send.StillRunning());
  EXPECT_TRUE(pair.Stream->Interrupt());
  EXPECT_EQ(send.Finish(), false);
}

TEST(PipeSocketContract, ShutdownSendEndsSendingAndWakesTheNextReceiveOnce) {
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_TRUE(pair.Stream);
  pair.Stream->ShutdownSend();
  // The second call finds SendShut already set and does not reach the pipe, so the pipe is shut
  // down once.
  pair.Stream->ShutdownSend();
  EXPECT_FALSE(pair.Stream->Send("ab", 2, nullptr, 0, nullptr, 0));
  char buffer[2];
  // No receive was waiting when the shutdown came, so its wake-up is kept and this receive returns
  // 0 although the peer is still connected.
  BackgroundCall<size_t> woken([&] { return pair.Stream->Receive(buffer, 2, nullptr, 0, false); },
                               [&] { pair.Peer.Reset(); });
  EXPECT_EQ(woken.Finish(), 0u);
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), "ok", 2));
  // The kept wake-up is used up by now, and the shutdown ended sending alone, so data from the
  // peer still arrives.
  EXPECT_EQ(pair.Stream->Receive(buffer, 2, nullptr, 0, false), 2u);
  EXPECT_EQ(std::string(buffer, 2), "ok");
  EXPECT_FALSE(pair.Stream->Send("ab", 2, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(NetworkTesting::WaitUntilWaiting(pair.Peer.Get(), 0));
}

TEST(PipeSocketContract, SerializeWritesTheTagByteAndHandsTheDescriptorOver) {
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_TRUE(pair.Stream);
  // Filled beforehand to show that Serialize replaces the old contents with its single tag byte
  // instead of appending to them.
  std::vector<uint8_t> out{1, 2, 3, 4, 5};
  std::unique_ptr<Network::SocketDescriptor> descriptor;
  pair.Stream->Serialize(out, descriptor);
  EXPECT_EQ(out, std::vector<uint8_t>{4});
  ASSERT_TRUE(descriptor && descriptor->IsValid());
  // Bytes written to the descriptor reach the same peer, so the live connection itself was handed
  // over.
  ASSERT_TRUE(NetworkTesting::SendAll(descriptor->Get(), "over", 4));
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 4), "over");
  EXPECT_FALSE(pair.Stream->Send("x", 1, nullptr, 0, nullptr, 0));
  // Destroying the socket leaves the handed-over descriptor open.
  pair.Stream.reset();
  ASSERT_TRUE(NetworkTesting::SendAll(descriptor->Get(), "more", 4));
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 4), "more");
}

TEST(PipeSocketContract, DestroyingTheSocketClosesThePipe) {
  NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
  ASSERT_TRUE(pair.Stream);
  pair.Stream.reset();
  char byte;
  // With MSG_DONTWAIT a result of 0 means the end of the stream; a connection still open with
  // nothing to read would give -1.
  EXPECT_EQ(recv(pair.Peer.Get(), &byte, 1, MSG_DONTWAIT), 0);
}

}  // namespace
