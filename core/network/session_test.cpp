#include "network/session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/thread.h"
#include "network/interruptible_socket.h"
#include "network/session_testing.h"
#include "testing/assertion_log.h"
#include "testing/byte_pieces.h"
#include "testing/gate.h"
#include "testing/session_test_support.h"
#include "testing/socket_test_support.h"

namespace {

using NetworkTesting::BackgroundCall;
using NetworkTesting::MakeRawPeerSession;
using NetworkTesting::ReceiveString;
using Testing::Bytes;

// The bytes the raw peer reads next, waiting at most the bound for them.
Bytes ReadExactly(int fd, size_t size) {
  const std::string got = NetworkTesting::ReceiveAll(fd, size);
  return Bytes(got.begin(), got.end());
}

bool SendBytes(int fd, const Bytes& bytes) {
  return NetworkTesting::SendAll(fd, bytes.data(), bytes.size());
}

// True when nothing arrives on fd within the time.
bool Silent(int fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, milliseconds) == 0;
}

// True when Close returns within the bound; else the peer's end is shut
// down to free it.
bool ClosesWithinTheBound(NetworkTesting::RawPeerSession& raw) {
  BackgroundCall<bool> closing(
      [&] {
        raw.Session->Close();
        return true;
      },
      [&] { shutdown(raw.Peer.Get(), SHUT_RDWR); });
  return closing.Finish() == std::optional<bool>(true);
}

// The opening side's packets, byte for byte, through a channel's whole life.
TEST(Session, OpensSendsAndReleasesAChannelInExactBytes) {
  auto raw = MakeRawPeerSession();
  ASSERT_TRUE(raw && raw->Session);
  std::unique_ptr<Network::StreamSocket> channel = raw->Session->OpenChannel("ab", 2, false);
  ASSERT_NE(channel, nullptr);
  const int peer = raw->Peer.Get();
  EXPECT_EQ(ReadExactly(peer, 12), (Bytes{0x02, 0, 0x06, 0, 0, 0, 0x01, 0, 0, 0, 'a', 'b'}));
  // Sent before the reply: queued, then sent when the channel starts.
  ASSERT_TRUE(channel->Send("x", 1, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(Silent(peer, 50));
  ASSERT_TRUE(SendBytes(peer, {0x03, 0, 0x08, 0, 0, 0, 0x05, 0, 0, 0, 0x01, 0, 0, 0}));
  EXPECT_EQ(ReadExactly(peer, 11), (Bytes{0x06, 0, 0x05, 0, 0, 0, 0x01, 0, 0, 0, 'x'}));
  ASSERT_TRUE(channel->Send("yz", 2, "1", 1, "23", 2));
  EXPECT_EQ(ReadExactly(peer, 15),
            Testing::Cat({{0x06, 0, 0x09, 0, 0, 0, 0x01, 0, 0, 0}, Testing::S("yz123")}));
  ASSERT_TRUE(
      SendBytes(peer, Testing::Cat({{0x06, 0, 0x06, 0, 0, 0, 0x05, 0, 0, 0}, Testing::S("hi")})));
  EXPECT_EQ(ReceiveString(*channel, 2), "hi");
  channel->ShutdownSend();
  EXPECT_EQ(ReadExactly(peer, 10), (Bytes{0x04, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0}));
  channel.reset();
  EXPECT_EQ(ReadExactly(peer, 10), (Bytes{0x05, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0}));
  raw->Session->Close();
  raw->Session->Close();
  EXPECT_EQ(ReadExactly(peer, 6), (Bytes{0x01, 0, 0, 0, 0, 0}));
  // Nothing more: the stream ends.
  EXPECT_EQ(NetworkTesting::ReceiveToEnd(peer), "");
}

TEST(Session, AnswersThePeersOpenAndHandsTheChannelToItsListener) {
  auto raw = MakeRawPeerSession();
  ASSERT_TRUE(raw && raw->Session);
  const int peer = raw->Peer.Get();
  ASSERT_TRUE(SendBytes(peer, {0x02, 0, 0x07, 0, 0, 0, 0x09, 0, 0, 0, 'h', 'e', 'y'}));
  EXPECT_EQ(ReadExactly(peer, 14), (Bytes{0x03, 0, 0x08, 0, 0, 0, 0x01, 0, 0, 0, 0x09, 0, 0, 0}));
  NetworkTesting::ChannelCollector::Opened* opened = raw->Collector.WaitFor(0);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->Data, "hey");
  ASSERT_TRUE(opened->Channel->Send("ok", 2, nullptr, 0, nullptr, 0));
  EXPECT_EQ(ReadExactly(peer, 12), (Bytes{0x06, 0, 0x06, 0, 0, 0, 0x01, 0, 0, 0, 'o', 'k'}));
  // The peer releases its end: the channel is detached, its reads end and
  // releasing it tells the peer nothing more.
  ASSERT_TRUE(SendBytes(peer, {0x05, 0, 0x04, 0, 0, 0, 0x09, 0, 0, 0}));
  char byte;
  EXPECT_EQ(opened->Channel->Receive(&byte, 1, nullptr, 0, false), 0u);
  raw->Collector.Clear();
  EXPECT_TRUE(Silent(peer, 50));
}

TEST(Session, AChannelTheListenerLeavesIsReleasedAtOnce) {
  auto raw = MakeRawPeerSession();
  ASSERT_TRUE(raw && raw->Session);
  raw->Collector.Keep = false;
  const int peer = raw->Peer.Get();
  ASSERT_TRUE(SendBytes(peer, {0x02, 0, 0x04, 0, 0, 0, 0x03, 0, 0, 0}));
  EXPECT_EQ(ReadExactly(peer, 14), (Bytes{0x03, 0, 0x08, 0, 0, 0, 0x01, 0, 0, 0, 0x03, 0, 0, 0}));
  EXPECT_EQ(ReadExactly(peer, 10), (Bytes{0x05, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0}));
}

// Half close ends only this side's sending: what the peer still sends is
// delivered.
TEST(Session, DataAfterOwnHalfCloseIsStillDelivered) {
  auto pair = NetworkTesting::MakeSessionPair();
  ASSERT_TRUE(pair && pair->A && pair->B);
  NetworkTesting::OpenedChannel opened = NetworkTesting::OpenChannel(*pair);
  ASSERT_TRUE(opened.Ours && opened.Theirs);
  Network::StreamSocket& ours = *opened.Ours;
  Network::StreamSocket& theirs = *opened.Theirs;
  ours.ShutdownSend();
  EXPECT_FALSE(ours.Send("no", 2, nullptr, 0, nullptr, 0));
  char byte;
  EXPECT_EQ(theirs.Receive(&byte, 1, nullptr, 0, false), 0u);  // our end of data
  ASSERT_TRUE(theirs.Send("still", 5, nullptr, 0, nullptr, 0));
  EXPECT_EQ(ReceiveString(ours, 5), "still");
  theirs.ShutdownSend();
  EXPECT_EQ(ours.Receive(&byte, 1, nullptr, 0, false), 0u);
}

// A reader that waits for the peer's confirmation and wakes only after the
// reply, the data and the peer's Stop were all handled still gets the data
// before the end.
TEST(Session, AReaderWaitingForTheStartGetsDataThatCameWithTheStop) {
  for (int round = 0; round < 20; ++round) {
    auto raw = MakeRawPeerSession();
    ASSERT_TRUE(raw && raw->Session);
    std::unique_ptr<Network::StreamSocket> channel = raw->Session->OpenChannel("", 0, false);
    ASSERT_NE(channel, nullptr);
    const int peer = raw->Peer.Get();
    ASSERT_EQ(ReadExactly(peer, 10).size(), 10u);
    BackgroundCall<std::string> reader([&] { return ReceiveString(*channel, 4); },
                                       [&] { channel->Interrupt(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
    ASSERT_TRUE(
        SendBytes(peer, Testing::Cat({{0x03, 0, 0x08, 0, 0, 0, 0x07, 0, 0, 0, 0x01, 0, 0, 0},
                                      {0x06, 0, 0x08, 0, 0, 0, 0x07, 0, 0, 0},
                                      Testing::S("data"),
                                      {0x04, 0, 0x04, 0, 0, 0, 0x07, 0, 0, 0}})));
    EXPECT_EQ(reader.Finish(), std::optional<std::string>("data")) << "round " << round;
  }
}

// An Interrupt that comes before the receive starts is not lost: the next
// receive that would wait returns at once, and later ones work.
TEST(Session, AnInterruptBeforeTheReceiveWakesIt) {
  auto pair = NetworkTesting::MakeSessionPair();
  ASSERT_TRUE(pair && pair->A && pair->B);
  NetworkTesting::OpenedChannel opened = NetworkTesting::OpenChannel(*pair);
  ASSERT_TRUE(opened.Ours && opened.Theirs);
  Network::StreamSocket& ours = *opened.Ours;
  Network::StreamSocket& theirs = *opened.Theirs;
  EXPECT_TRUE(ours.Interrupt());
  char buffer[3];
  BackgroundCall<size_t> interrupted([&] { return ours.Receive(buffer, 3, nullptr, 0, false); },
                                     [&] { ours.Interrupt(); });
  EXPECT_EQ(interrupted.Finish(), std::optional<size_t>(0));
  ASSERT_TRUE(theirs.Send("abc", 3, nullptr, 0, nullptr, 0));
  EXPECT_EQ(ReceiveString(ours, 3), "abc");
  // And one that comes while the receive waits.
  BackgroundCall<size_t> waiting([&] { return ours.Receive(buffer, 3, nullptr, 0, false); },
                                 [&] { ours.Interrupt(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ours.Interrupt());
  EXPECT_EQ(waiting.Finish(), std::optional<size_t>(0));
}

// A sender stuck on a peer that reads nothing holds the send lock; Close
// must still finish, and the stuck send fails. With several senders, the
// ones waiting for the lock must not take it from Close and block in turn.
TEST(Session, CloseFinishesWhileSendsAreStuckOnADeadPeer) {
  for (const size_t senderCount : {1, 3}) {
    auto raw = MakeRawPeerSession();
    ASSERT_TRUE(raw && raw->Session);
    const int peer = raw->Peer.Get();
    for (uint8_t id = 1; id <= senderCount; ++id) {
      ASSERT_TRUE(SendBytes(peer, {0x02, 0, 0x04, 0, 0, 0, id, 0, 0, 0}));
    }
    ASSERT_NE(raw->Collector.WaitFor(senderCount - 1), nullptr);
    const std::vector<char> chunk(1 << 20, 'x');
    std::vector<std::unique_ptr<BackgroundCall<bool>>> senders;
    for (size_t i = 0; i < senderCount; ++i) {
      Network::StreamSocket& channel = *raw->Collector.WaitFor(i)->Channel;
      senders.push_back(std::make_unique<BackgroundCall<bool>>(
          [&chunk, &channel] {
            for (;;) {
              if (!channel.Send(chunk.data(), chunk.size(), nullptr, 0, nullptr, 0)) {
                return false;
              }
            }
          },
          [&] { shutdown(peer, SHUT_RDWR); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(senders[0]->StillRunning());
    EXPECT_TRUE(ClosesWithinTheBound(*raw)) << senderCount << " senders";
    for (auto& sender : senders) {
      EXPECT_EQ(sender->Finish(), std::optional<bool>(false)) << senderCount << " senders";
    }
  }
}

// A peer that ends the session with Close and then reads nothing more: a
// send that blocks on it fails, although nobody calls Close on this side.
TEST(Session, ASendStuckWhenThePeerEndsTheSessionFails) {
  auto raw = MakeRawPeerSession();
  ASSERT_TRUE(raw && raw->Session);
  const int peer = raw->Peer.Get();
  ASSERT_TRUE(SendBytes(peer, {0x02, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0}));
  NetworkTesting::ChannelCollector::Opened* opened = raw->Collector.WaitFor(0);
  ASSERT_NE(opened, nullptr);
  Network::StreamSocket& channel = *opened->Channel;
  const std::vector<char> chunk(1 << 20, 'x');
  BackgroundCall<bool> sender(
      [&] {
        for (;;) {
          if (!channel.Send(chunk.data(), chunk.size(), nullptr, 0, nullptr, 0)) {
            return false;
          }
        }
      },
      [&] { shutdown(peer, SHUT_RDWR); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sender.StillRunning());
  ASSERT_TRUE(SendBytes(peer, {0x01, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sender.Finish(), std::optional<bool>(false));
  // And releasing the channel, which waits for that send, finishes too.
  raw->Collector.Clear();
}

// A thread stopped while it releases a channel (here one whose sends wait
// for the peer's confirmation) is not unwound out of the proxy's destructor,
// which would end the process: the release completes, then the thread stops.
struct ReleasingThread {
  Network::Session* Session = nullptr;
  Testing::Gate Queued;
  std::atomic<bool> Released{false};
  std::atomic<bool> Left{false};

  static uint32_t Run(void* argument) {
    auto& self = *static_cast<ReleasingThread*>(argument);
    struct LeavingMark {
      std::atomic<bool>& Left;
      ~LeavingMark() { Left.store(true); }
    } leaving{self.Left};
    std::unique_ptr<Network::StreamSocket> channel = self.Session->OpenChannel("", 0, false);
    if (channel && channel->Send("x", 1, nullptr, 0, nullptr, 0)) {
      self.Queued.Open();
      channel.reset();
      self.Released.store(true);
    }
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// The child's part: 0 when the release completed and the thread stopped.
int StopAThreadWhileItReleasesAChannel() {
  alarm(10);
  auto raw = MakeRawPeerSession();
  if (!raw || !raw->Session) {
    return 2;
  }
  ReleasingThread releasing;
  releasing.Session = raw->Session.get();
  Common::Thread thread(&ReleasingThread::Run, &releasing);
  const int peer = raw->Peer.Get();
  if (!releasing.Queued.WaitOpen() || ReadExactly(peer, 10).size() != 10) {
    return 3;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread stopping([&] { thread.Terminate(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The confirmation completes the release: the queued data, then StopAck.
  SendBytes(peer, {0x03, 0, 0x08, 0, 0, 0, 0x05, 0, 0, 0, 0x01, 0, 0, 0});
  const Bytes sent = ReadExactly(peer, 21);
  stopping.join();
  thread.Wait();
  const Bytes expected{0x06, 0, 0x05, 0, 0, 0, 0x01, 0, 0, 0, 'x',
                       0x05, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0};
  return sent == expected && releasing.Released.load() && releasing.Left.load() ? 0 : 4;
}

TEST(SessionDeathTest, AThreadStoppedWhileReleasingAChannelStopsAfterTheRelease) {
  EXPECT_EXIT(std::_Exit(StopAThreadWhileItReleasesAChannel()), ::testing::ExitedWithCode(0), "");
}

// Two threads that empty and close one session, with a callback that calls
// back into the session, must not deadlock.
TEST(Session, EmptyingAndClosingAtOnceDoNotDeadlock) {
  struct Reentering : Network::Session::OnEmptyCallback {
    void OnEmpty() override {
      ++Calls;
      std::unique_ptr<Network::StreamSocket> late = Owner->OpenChannel("", 0, false);
      (void)late;
    }
    Network::Session* Owner = nullptr;
    std::atomic<int> Calls{0};
  };
  for (int round = 0; round < 20; ++round) {
    auto pair = NetworkTesting::MakeSessionPair();
    ASSERT_TRUE(pair && pair->A && pair->B);
    Reentering callback;
    callback.Owner = pair->A.get();
    std::unique_ptr<Network::StreamSocket> channel = pair->A->OpenChannel("", 0, true);
    ASSERT_NE(channel, nullptr);
    pair->A->AddOnEmptyCallback(&callback);
    BackgroundCall<bool> releasing(
        [&] {
          channel.reset();
          return true;
        },
        [] {});
    BackgroundCall<bool> closing(
        [&] {
          pair->A->Close();
          return true;
        },
        [] {});
    EXPECT_EQ(releasing.Finish(), std::optional<bool>(true));
    EXPECT_EQ(closing.Finish(), std::optional<bool>(true));
    pair->A->RemoveOnEmptyCallback(&callback);
    EXPECT_GE(callback.Calls.load(), 1);
  }
}

// A length that cannot be allocated ends the session, cleanly.
TEST(Session, AnUnallocatableDataLengthEndsTheSession) {
  auto raw = MakeRawPeerSession();
  ASSERT_TRUE(raw && raw->Session);
  const int peer = raw->Peer.Get();
  ASSERT_TRUE(SendBytes(peer, {0x02, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0}));
  NetworkTesting::ChannelCollector::Opened* opened = raw->Collector.WaitFor(0);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(ReadExactly(peer, 14).size(), 14u);
  ASSERT_TRUE(SendBytes(peer, {0x06, 0, 0xF0, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0}));
  char byte;
  EXPECT_EQ(opened->Channel->Receive(&byte, 1, nullptr, 0, false), 0u);
  EXPECT_FALSE(raw->Session->SendKeepAlive());
}

// A reply for no channel of ours records nothing: the peer's id stays free
// for the channel it really confirms.
TEST(Session, AReplyForNoChannelRecordsNothing) {
  Testing::AssertionLog log;
  auto raw = MakeRawPeerSession();
  ASSERT_TRUE(raw && raw->Session);
  const int peer = raw->Peer.Get();
  ASSERT_TRUE(SendBytes(peer, {0x03, 0, 0x08, 0, 0, 0, 0x09, 0, 0, 0, 0x4D, 0, 0, 0}));
  std::unique_ptr<Network::StreamSocket> channel = raw->Session->OpenChannel("", 0, false);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(ReadExactly(peer, 10).size(), 10u);
  ASSERT_TRUE(SendBytes(peer, Testing::Cat({{0x03, 0, 0x08, 0, 0, 0, 0x09, 0, 0, 0, 0x01, 0, 0, 0},
                                            {0x06, 0, 0x06, 0, 0, 0, 0x09, 0, 0, 0},
                                            Testing::S("ok")})));
  EXPECT_EQ(ReceiveString(*channel, 2), "ok");
  EXPECT_TRUE(log.Take().empty());
}

TEST(Session, AReceiveThreadThatCannotStartFailsTheCreation) {
  Network::Testing::SetReceiveThreadFactory(
      [](Common::ThreadEntry, void*) -> std::unique_ptr<Common::ThreadAccessor> {
        return nullptr;
      });
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  NetworkTesting::Descriptor peer(ends[1]);
  try {
    CreateSession(CreateInterruptibleSocket(ends[0]), nullptr, nullptr,
                  std::make_unique<NetworkTesting::CountingAllocator>());
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Common::ErrorNotEnoughMemory);
  }
  Network::Testing::SetReceiveThreadFactory(nullptr);
  // The stream went with the session.
  char byte;
  EXPECT_EQ(recv(peer.Get(), &byte, 1, 0), 0);
}

// The owner may let a session go while its peer still talks; the receive
// thread keeps it, and it ends with the stream, also when the last reference
// goes on the receive thread itself.
TEST(Session, OutlivesItsOwnerUntilTheStreamEnds) {
  Testing::AssertionLog log;
  auto raw = MakeRawPeerSession();
  ASSERT_TRUE(raw && raw->Session);
  std::weak_ptr<Network::Session> watched = raw->Session;
  raw->Session.reset();
  ASSERT_FALSE(watched.expired());
  const int peer = raw->Peer.Get();
  ASSERT_TRUE(SendBytes(peer, {0x07, 0, 0x04, 0, 0, 0, 0, 0, 0, 0}));
  shutdown(peer, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + NetworkTesting::Bound;
  while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(log.Take().empty());
}

}  // namespace

namespace {

// A session over a raw peer that takes its buffers from allocator.
std::unique_ptr<NetworkTesting::RawPeerSession> MakeRawPeerSessionWith(
    std::unique_ptr<Network::ChannelBufferAllocator> allocator) {
  auto raw = std::make_unique<NetworkTesting::RawPeerSession>();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return nullptr;
  }
  raw->Peer.Reset(ends[1]);
  raw->Session = CreateSession(CreateInterruptibleSocket(ends[0]), &raw->Collector, nullptr,
                               std::move(allocator));
  return raw;
}

// A pooled session over a raw peer: the pool holds limit bytes of blocks.
std::unique_ptr<NetworkTesting::RawPeerSession> MakePooledRawPeerSession(uint64_t limit) {
  return MakeRawPeerSessionWith(CreatePooledBufferAllocator(limit));
}

Bytes DataPacket(uint8_t id, size_t dataSize) {
  const uint32_t length = static_cast<uint32_t>(dataSize + 4);
  Bytes packet{0x06,
               0,
               static_cast<uint8_t>(length),
               static_cast<uint8_t>(length >> 8),
               static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 24),
               id,
               0,
               0,
               0};
  packet.resize(packet.size() + dataSize, 'd');
  return packet;
}

// A full pool holds the receive thread until the reader makes room; the
// session's close ends that wait too.
TEST(Session, AFullPoolHoldsTheReceiveThreadUntilCloseOrRoom) {
  auto raw = MakePooledRawPeerSession(0x2000);
  ASSERT_TRUE(raw && raw->Session);
  const int peer = raw->Peer.Get();
  ASSERT_TRUE(SendBytes(peer, {0x02, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0}));
  ASSERT_NE(raw->Collector.WaitFor(0), nullptr);
  ASSERT_EQ(ReadExactly(peer, 14).size(), 14u);
  // Two blocks of 4 KiB fill the pool; the third waits.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SendBytes(peer, DataPacket(1, 4096 - 4)));
  }
  ASSERT_TRUE(SendBytes(peer, {0x07, 0, 0x04, 0, 0, 0, 0, 0, 0, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ClosesWithinTheBound(*raw));
}

// A packet that can never fit beside the blocks the reader still holds ends
// the session instead of waiting for ever.
TEST(Session, APacketAboveThePoolLimitWhileBlocksAreHeldEndsTheSession) {
  auto raw = MakePooledRawPeerSession(0x2000);
  ASSERT_TRUE(raw && raw->Session);
  const int peer = raw->Peer.Get();
  ASSERT_TRUE(SendBytes(peer, {0x02, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0}));
  NetworkTesting::ChannelCollector::Opened* opened = raw->Collector.WaitFor(0);
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(ReadExactly(peer, 14).size(), 14u);
  ASSERT_TRUE(SendBytes(peer, DataPacket(1, 100)));
  ASSERT_TRUE(SendBytes(peer, {0x06, 0, 0x00, 0x00, 0x10, 0x00, 0x01, 0, 0, 0}));  // 1 MiB
  // The first block stays unread, and so in use, until the session has
  // ended: the peer sees the end of the stream.
  pollfd ended{peer, POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, 10000), 1);
  char none;
  EXPECT_LE(recv(peer, &none, 1, 0), 0);  // the end, or a reset when bytes were left unread
  std::string first(100, '\0');
  EXPECT_EQ(opened->Channel->Receive(first.data(), 100, nullptr, 0, false), 100u);
  char byte;
  EXPECT_EQ(opened->Channel->Receive(&byte, 1, nullptr, 0, false), 0u);
  EXPECT_FALSE(raw->Session->SendKeepAlive());
}

// The most bytes this process has had resident since the last
// ResetPeakResident, from the kernel's high-water mark.
uint64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

bool ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A data packet may announce up to 4 GiB, and a peer may really send that
// much: the layer above carries packets of any 32-bit size. So the length
// is not bounded; what the receiving side commits follows the bytes that
// arrive, not the announced length.
TEST(Session, AHugeAnnouncedLengthCostsOnlyTheBytesThatArrive) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "this sanitizer fills every block it hands out";
#endif
  struct Case {
    const char* name;
    std::unique_ptr<Network::ChannelBufferAllocator> (*make)();
  };
  const Case cases[] = {
      {"heap", [] { return CreateDefaultBufferAllocator(); }},
      {"pool", [] { return CreatePooledBufferAllocator(0xA00000); }},
  };
  constexpr size_t Sent = 64 * 1024;
  constexpr uint32_t Announced = 0xFFFFFFF0;
  for (const Case& c : cases) {
    auto raw = MakeRawPeerSessionWith(c.make());
    ASSERT_TRUE(raw && raw->Session) << c.name;
    const int peer = raw->Peer.Get();
    ASSERT_TRUE(SendBytes(peer, {0x02, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0})) << c.name;
    NetworkTesting::ChannelCollector::Opened* opened = raw->Collector.WaitFor(0);
    ASSERT_NE(opened, nullptr) << c.name;
    ASSERT_EQ(ReadExactly(peer, 14).size(), 14u) << c.name;
    if (!ResetPeakResident()) {
      GTEST_SKIP() << "the kernel keeps no resettable high-water mark";
    }
    const uint64_t before = PeakResidentBytes();
    Bytes packet = DataPacket(1, Sent);
    for (int i = 0; i < 4; ++i) {
      packet[2 + i] = static_cast<uint8_t>(Announced >> (8 * i));
    }
    ASSERT_TRUE(SendBytes(peer, packet)) << c.name;
    // The peer ends the stream inside the packet: the reader gets what came
    // and then the end.
    shutdown(peer, SHUT_WR);
    std::string got(Sent, '\0');
    EXPECT_EQ(opened->Channel->Receive(got.data(), Sent, nullptr, 0, false), Sent) << c.name;
    EXPECT_EQ(got, std::string(Sent, 'd')) << c.name;
    char byte;
    EXPECT_EQ(opened->Channel->Receive(&byte, 1, nullptr, 0, false), 0u) << c.name;
    EXPECT_FALSE(raw->Session->SendKeepAlive()) << c.name;
    // A quarter leaves room for a sanitizer's shadow of the reservation.
    EXPECT_LT(PeakResidentBytes() - before, uint64_t{Announced} / 4) << c.name;
  }
}

}  // namespace

namespace {

// A stream whose next send goes out only in part and then fails, as a send
// cut short by an interrupt or a dying thread does; later sends work.
class PartlyFailingStream final : public Network::StreamSocket {
 public:
  explicit PartlyFailingStream(std::unique_ptr<Network::StreamSocket> inner)
      : Inner(std::move(inner)) {}
  bool SetNoDelay(bool on) override { return Inner->SetNoDelay(on); }
  bool SetKeepAlive() override { return Inner->SetKeepAlive(); }
  bool Send(const void* data1, size_t size1, const void* data2, size_t size2, const void* data3,
            size_t size3) override {
    if (FailNext.exchange(false)) {
      Inner->Send(data1, size1 / 2, nullptr, 0, nullptr, 0);
      return false;
    }
    return Inner->Send(data1, size1, data2, size2, data3, size3);
  }
  size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2, bool partial) override {
    return Inner->Receive(buffer1, size1, buffer2, size2, partial);
  }
  bool Interrupt() override { return Inner->Interrupt(); }
  void ShutdownSend() override { Inner->ShutdownSend(); }
  void Serialize(std::vector<uint8_t>& out,
                 std::unique_ptr<Network::SocketDescriptor>& descriptor) override {
    Inner->Serialize(out, descriptor);
  }
  Socket* GetImplementation() override { return Inner->GetImplementation(); }
  Network::SocketType GetType() override { return Inner->GetType(); }

  std::atomic<bool> FailNext{false};

 private:
  std::unique_ptr<Network::StreamSocket> Inner;
};

// A send cut short leaves part of its packet on the stream; whatever the
// session sent after it the peer would read as the rest of that packet.
TEST(Session, NothingIsSentAfterASendThatFailedPartWay) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  NetworkTesting::Descriptor peer(ends[1]);
  auto stream = std::make_unique<PartlyFailingStream>(CreateInterruptibleSocket(ends[0]));
  PartlyFailingStream& failing = *stream;
  NetworkTesting::ChannelCollector collector;
  std::shared_ptr<Network::Session> session =
      CreateSession(std::move(stream), &collector, nullptr,
                    std::make_unique<NetworkTesting::CountingAllocator>());
  ASSERT_TRUE(SendBytes(peer.Get(), {0x02, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0}));
  NetworkTesting::ChannelCollector::Opened* opened = collector.WaitFor(0);
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(ReadExactly(peer.Get(), 14).size(), 14u);
  failing.FailNext = true;
  EXPECT_FALSE(opened->Channel->Send("abcdef", 6, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(opened->Channel->Send("y", 1, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(session->SendKeepAlive());
  // The half header that went out, and nothing after it.
  EXPECT_EQ(ReadExactly(peer.Get(), 3), (Bytes{0x06, 0, 0x0A}));
  EXPECT_TRUE(Silent(peer.Get(), 50));
  collector.Clear();
  session->Close();
}

// One send is one packet: a send whose length does not fit a header is
// refused whole, before a byte goes.
TEST(Session, ASendLongerThanAPacketCanSayIsRefused) {
  auto pair = NetworkTesting::MakeSessionPair();
  ASSERT_TRUE(pair && pair->A && pair->B);
  NetworkTesting::OpenedChannel opened = NetworkTesting::OpenChannel(*pair);
  ASSERT_TRUE(opened.Ours && opened.Theirs);
  const char byte = 'z';
  EXPECT_FALSE(opened.Ours->Send(&byte, 0x80000000u, &byte, 0x80000000u, nullptr, 0));
  ASSERT_TRUE(opened.Ours->Send("ok", 2, nullptr, 0, nullptr, 0));
  EXPECT_EQ(ReceiveString(*opened.Theirs, 2), "ok");
}

}  // namespace
