// What a channel promises the code that uses it as a stream: sends before the
// peer's confirmation keep their order, a release waits for that
// confirmation, a blocked reader wakes on every way its data can end or be
// interrupted, half close ends one direction only, and many channels carry
// their data intact side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/session.h"
#include "testing/assertion_log.h"
#include "testing/byte_pieces.h"
#include "testing/raw_session_peer.h"
#include "testing/session_script.h"
#include "testing/session_test_support.h"
#include "testing/socket_test_support.h"

namespace {

using NetworkTesting::BackgroundCall;
using NetworkTesting::ClosePacket;
using NetworkTesting::FromHex;
using NetworkTesting::KeepAlivePacket;
using NetworkTesting::RawSession;
using NetworkTesting::ReceiveBounded;
using NetworkTesting::ReceiveToEndBounded;
using NetworkTesting::SendText;
using NetworkTesting::Short;
using Testing::Bytes;

const Bytes OurOpen = FromHex("02 00 04 00 00 00 01 00 00 00");
const Bytes PeerReply = FromHex("03 00 08 00 00 00 05 00 00 00 01 00 00 00");

// A channel we opened towards the raw peer, its request read, not yet
// confirmed. Our id is 1; the peer will name it 5.
std::unique_ptr<Network::StreamSocket> OpenUnconfirmed(RawSession& raw) {
  std::unique_ptr<Network::StreamSocket> channel = raw.Session->OpenChannel("", 0, false);
  EXPECT_NE(channel, nullptr);
  EXPECT_TRUE(raw.Peer.ExpectPacket(OurOpen));
  return channel;
}

// Sends made before the peer's reply are queued, one packet each, and go out
// in order before any send made after the reply, however the later sends
// meet the flush.
TEST(ChannelSend, SendsBeforeTheReplyGoOutInOrderBeforeLaterOnes) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    RawSession raw;
    ASSERT_TRUE(raw.Session);
    std::unique_ptr<Network::StreamSocket> channel = OpenUnconfirmed(raw);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(SendText(*channel, "a"));
    ASSERT_TRUE(channel->Send("b", 1, "c", 1, nullptr, 0));
    ASSERT_TRUE(channel->Send(nullptr, 0, nullptr, 0, nullptr, 0));
    ASSERT_TRUE(SendText(*channel, "d"));
    if (round == 0) {
      EXPECT_TRUE(raw.Peer.ExpectNothingFor(Short)) << "sent before the reply";
    }
    ASSERT_TRUE(raw.Peer.Send(PeerReply));
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 4)));
    ASSERT_TRUE(channel->Send("e", 1, "f", 1, "g", 1));
    ASSERT_TRUE(SendText(*channel, "h"));
    EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("06 00 05 00 00 00 01 00 00 00 61")));
    EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("06 00 06 00 00 00 01 00 00 00 62 63")));
    EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("06 00 05 00 00 00 01 00 00 00 64")));
    EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("06 00 07 00 00 00 01 00 00 00 65 66 67")));
    EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("06 00 05 00 00 00 01 00 00 00 68")));
  }
}

enum class Confirmation { PeerReplies, PeerCloses, WeClose };

// Releasing a channel whose sends are still queued waits for the peer's
// reply, then sends them and the release; or it ends with the session.
TEST(ChannelRelease, AReleaseWithQueuedSendsWaitsForTheReply) {
  const Confirmation cases[] = {Confirmation::PeerReplies, Confirmation::PeerCloses,
                                Confirmation::WeClose};
  for (const Confirmation c : cases) {
    SCOPED_TRACE(static_cast<int>(c));
    Testing::AssertionLog log;
    RawSession raw;
    ASSERT_TRUE(raw.Session);
    std::unique_ptr<Network::StreamSocket> channel = OpenUnconfirmed(raw);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(SendText(*channel, "q"));
    BackgroundCall<bool> releasing(
        [&] {
          channel.reset();
          return true;
        },
        [&] { raw.Session->Close(); });
    EXPECT_TRUE(raw.Peer.ExpectNothingFor(Short));
    EXPECT_TRUE(releasing.StillRunning());
    switch (c) {
      case Confirmation::PeerReplies:
        ASSERT_TRUE(raw.Peer.Send(PeerReply));
        EXPECT_EQ(releasing.Finish(), true);
        EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("06 00 05 00 00 00 01 00 00 00 71")));
        EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("05 00 04 00 00 00 01 00 00 00")));
        EXPECT_TRUE(raw.Session->SendKeepAlive());
        EXPECT_TRUE(raw.Peer.ExpectPacket(KeepAlivePacket));
        break;
      case Confirmation::PeerCloses:
        ASSERT_TRUE(raw.Peer.Send(ClosePacket));
        EXPECT_EQ(releasing.Finish(), true);
        EXPECT_TRUE(raw.Peer.ExpectEndOfStream());
        break;
      case Confirmation::WeClose:
        raw.Session->Close();
        EXPECT_EQ(releasing.Finish(), true);
        EXPECT_TRUE(raw.Peer.ExpectPacket(ClosePacket));
        EXPECT_FALSE(raw.Peer.ReadPacket(Short)) << "a packet after the Close";
        break;
    }
    EXPECT_EQ(*raw.Outstanding, 0);
    EXPECT_EQ(log.Take(), std::vector<std::string>{});
  }
}

struct WakeCase {
  const char* Name;
  std::function<void(RawSession&, Network::StreamSocket&)> Act;
};

// A reader blocked in Receive returns, with nothing, on every way its data
// can end or be broken off. The channel is the peer's 5, our 1.
TEST(ChannelReceive, ABlockedReaderWakesWhenItsDataEndOrItIsInterrupted) {
  const WakeCase cases[] = {
      {"the peer's Stop",
       [](RawSession& raw, Network::StreamSocket&) {
         ASSERT_TRUE(raw.Peer.Send(FromHex("04 00 04 00 00 00 05 00 00 00")));
       }},
      {"the peer's release",
       [](RawSession& raw, Network::StreamSocket&) {
         ASSERT_TRUE(raw.Peer.Send(FromHex("05 00 04 00 00 00 05 00 00 00")));
       }},
      {"the peer's Close",
       [](RawSession& raw, Network::StreamSocket&) {
         ASSERT_TRUE(raw.Peer.Send(ClosePacket));
       }},
      {"the end of the stream", [](RawSession& raw, Network::StreamSocket&) { raw.Peer.Close(); }},
      {"our Close", [](RawSession& raw, Network::StreamSocket&) { raw.Session->Close(); }},
      {"an Interrupt",
       [](RawSession&, Network::StreamSocket& channel) { EXPECT_TRUE(channel.Interrupt()); }},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RawSession raw;
    ASSERT_TRUE(raw.Session);
    Network::StreamSocket* channel = raw.AcceptFromPeer(5, 1);
    ASSERT_NE(channel, nullptr);
    char buffer[4];
    BackgroundCall<size_t> reader([&] { return channel->Receive(buffer, 4, nullptr, 0, false); },
                                  [&] { raw.Session->Close(); });
    std::this_thread::sleep_for(Short);
    EXPECT_TRUE(reader.StillRunning());
    c.Act(raw, *channel);
    EXPECT_EQ(reader.Finish(), size_t{0});
  }
}

struct InterruptCase {
  const char* Name;
  bool BeforeTheReceive;  // else while it waits
  bool WhileSending;      // a send blocks on the peer meanwhile
};

// An Interrupt is never lost: it wakes the receive that waits, or the next
// one to wait, also while a send runs beside it; it is used up by that
// receive.
TEST(ChannelReceive, AnInterruptWakesTheCurrentOrTheNextReceiveOnce) {
  const InterruptCase cases[] = {
      {"before the receive", true, false},
      {"during the receive", false, false},
      {"before the receive, while a send runs", true, true},
      {"during the receive, while a send runs", false, true},
  };
  constexpr size_t Big = 4 << 20;
  const std::string big(Big, 'b');
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RawSession raw;
    ASSERT_TRUE(raw.Session);
    Network::StreamSocket* channel = raw.AcceptFromPeer(5, 1);
    ASSERT_NE(channel, nullptr);
    std::optional<BackgroundCall<bool>> sender;
    if (c.WhileSending) {
      sender.emplace([&] { return SendText(*channel, big); }, [&] { raw.Session->Close(); });
      EXPECT_EQ(raw.Peer.ReadBytes(10), FromHex("06 00 04 00 40 00 01 00 00 00"));
      std::this_thread::sleep_for(Short);
      ASSERT_TRUE(sender->StillRunning());
    }
    char buffer[4];
    if (c.BeforeTheReceive) {
      channel->Interrupt();
    }
    BackgroundCall<size_t> reader([&] { return channel->Receive(buffer, 4, nullptr, 0, false); },
                                  [&] { raw.Session->Close(); });
    if (!c.BeforeTheReceive) {
      std::this_thread::sleep_for(Short);
      EXPECT_TRUE(reader.StillRunning());
      channel->Interrupt();
    }
    EXPECT_EQ(reader.Finish(), size_t{0});
    // Used up: the next receive waits for data again.
    BackgroundCall<std::string> next([&] { return NetworkTesting::ReceiveString(*channel, 2); },
                                     [&] { raw.Session->Close(); });
    std::this_thread::sleep_for(Short);
    EXPECT_TRUE(next.StillRunning());
    ASSERT_TRUE(raw.Peer.Send(FromHex("06 00 06 00 00 00 05 00 00 00 6f 6b")));
    EXPECT_EQ(next.Finish(), "ok");
    if (sender) {
      const std::optional<Bytes> rest = raw.Peer.ReadBytes(Big);
      EXPECT_TRUE(rest && rest->size() == Big);
      EXPECT_EQ(sender->Finish(), true);
    }
  }
}

// Half close ends one direction only: after our ShutdownSend we send no
// more, but the peer's data still reach us; after the peer's Stop we read
// what it sent and then the end, and may still send.
TEST(ChannelHalfClose, EachSidesStopEndsOnlyItsOwnDirection) {
  const Bytes ourStop = FromHex("04 00 04 00 00 00 01 00 00 00");
  const Bytes theirStop = FromHex("04 00 04 00 00 00 05 00 00 00");
  for (const bool weFirst : {true, false}) {
    SCOPED_TRACE(weFirst ? "we stop first" : "the peer stops first");
    Testing::AssertionLog log;
    RawSession raw;
    ASSERT_TRUE(raw.Session);
    Network::StreamSocket* channel = raw.AcceptFromPeer(5, 1);
    ASSERT_NE(channel, nullptr);
    if (weFirst) {
      channel->ShutdownSend();
      EXPECT_TRUE(raw.Peer.ExpectPacket(ourStop));
      EXPECT_FALSE(SendText(*channel, "no"));
      channel->ShutdownSend();  // a second one tells the peer nothing
      ASSERT_TRUE(raw.Peer.Send(FromHex("06 00 07 00 00 00 05 00 00 00 79 65 73")));
      EXPECT_EQ(ReceiveBounded(*channel, 3), "yes");
      ASSERT_TRUE(raw.Peer.Send(theirStop));
      EXPECT_EQ(ReceiveToEndBounded(*channel), "");
    } else {
      ASSERT_TRUE(raw.Peer.Send(FromHex("06 00 07 00 00 00 05 00 00 00 79 65 73")));
      ASSERT_TRUE(raw.Peer.Send(theirStop));
      EXPECT_EQ(ReceiveToEndBounded(*channel), "yes");
      EXPECT_EQ(ReceiveToEndBounded(*channel), "");
      ASSERT_TRUE(SendText(*channel, "ok"));
      EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("06 00 06 00 00 00 01 00 00 00 6f 6b")));
      channel->ShutdownSend();
      EXPECT_TRUE(raw.Peer.ExpectPacket(ourStop));
      EXPECT_FALSE(SendText(*channel, "no"));
    }
    raw.Listener.Clear();
    EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("05 00 04 00 00 00 01 00 00 00")));
    EXPECT_TRUE(raw.Session->SendKeepAlive());
    EXPECT_TRUE(raw.Peer.ExpectPacket(KeepAlivePacket));
    EXPECT_EQ(log.Take(), std::vector<std::string>{});
  }
}

// A reader on the opening side that comes only after the reply, the data
// and the peer's Stop were all handled still gets the data before the end.
TEST(ChannelReceive, ALateReaderGetsTheQueuedDataBeforeTheEnd) {
  RawSession raw;
  ASSERT_TRUE(raw.Session);
  std::unique_ptr<Network::StreamSocket> channel = OpenUnconfirmed(raw);
  ASSERT_NE(channel, nullptr);
  // The peer's open after them answers only once they were handled.
  ASSERT_TRUE(raw.Peer.Send(Testing::Cat({PeerReply,
                                          FromHex("06 00 06 00 00 00 05 00 00 00 78 79"
                                                  "04 00 04 00 00 00 05 00 00 00"
                                                  "02 00 04 00 00 00 09 00 00 00")})));
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("03 00 08 00 00 00 02 00 00 00 09 00 00 00")));
  EXPECT_EQ(ReceiveToEndBounded(*channel), "xy");
}

// Reads hand out what has come, by piece or whole, across packets and into
// both buffers, and never the sender's id.
TEST(ChannelReceive, PartialAndWholeReadsAcrossPackets) {
  RawSession raw;
  ASSERT_TRUE(raw.Session);
  Network::StreamSocket* channel = raw.AcceptFromPeer(5, 1);
  ASSERT_NE(channel, nullptr);

  // A partial read returns what one packet brought, without waiting for more.
  ASSERT_TRUE(raw.Peer.Send(FromHex("06 00 07 00 00 00 05 00 00 00 61 62 63")));
  {
    char buffer[16];
    BackgroundCall<size_t> partial([&] { return channel->Receive(buffer, 16, nullptr, 0, true); },
                                   [&] { channel->Interrupt(); });
    EXPECT_EQ(partial.Finish(), size_t{3});
    EXPECT_EQ(std::string(buffer, 3), "abc");
  }
  // A read smaller than the packet leaves the rest for the next one.
  ASSERT_TRUE(raw.Peer.Send(FromHex("06 00 07 00 00 00 05 00 00 00 41 42 43")));
  EXPECT_EQ(ReceiveBounded(*channel, 2), "AB");
  {
    char buffer[16];
    BackgroundCall<size_t> rest([&] { return channel->Receive(buffer, 16, nullptr, 0, true); },
                                [&] { channel->Interrupt(); });
    EXPECT_EQ(rest.Finish(), size_t{1});
    EXPECT_EQ(buffer[0], 'C');
  }

  // A whole read fills both buffers from two packets, the second later.
  {
    char first[4];
    char second[4];
    BackgroundCall<size_t> whole(
        [&] { return channel->Receive(first, sizeof first, second, sizeof second, false); },
        [&] { channel->Interrupt(); });
    ASSERT_TRUE(raw.Peer.Send(FromHex("06 00 07 00 00 00 05 00 00 00 64 65 66")));
    std::this_thread::sleep_for(Short);
    EXPECT_TRUE(whole.StillRunning()) << "returned with 3 of 8 bytes";
    ASSERT_TRUE(raw.Peer.Send(FromHex("06 00 09 00 00 00 05 00 00 00 67 68 69 6a 6b")));
    EXPECT_EQ(whole.Finish(), size_t{8});
    EXPECT_EQ(std::string(first, 4), "defg");
    EXPECT_EQ(std::string(second, 4), "hijk");
  }
}

// The channel answers for the type and the implementation of the session's
// stream, and 0xFFFFFFFF and null once the session has lost it.
TEST(ChannelStream, TypeAndImplementationAreThoseOfTheSessionsStream) {
  struct Case {
    NetworkTesting::PeerStreamKind Kind;
    Network::SocketType Type;
    bool HasImplementation;
  };
  const Case cases[] = {
      {NetworkTesting::PeerStreamKind::Interruptible, Network::SocketType::Tcp, true},
      {NetworkTesting::PeerStreamKind::PipeSocket, Network::SocketType::Pipe, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.Type));
    RawSession raw(c.Kind);
    ASSERT_TRUE(raw.Session);
    Network::StreamSocket* channel = raw.AcceptFromPeer(5, 1);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetType(), c.Type);
    EXPECT_EQ(channel->GetImplementation() != nullptr, c.HasImplementation);
    EXPECT_TRUE(channel->SetNoDelay(true));
    EXPECT_TRUE(channel->SetKeepAlive());

    raw.Peer.Close();
    EXPECT_EQ(ReceiveToEndBounded(*channel), "");
    const auto deadline = std::chrono::steady_clock::now() + NetworkTesting::Bound;
    while (channel->GetType() != static_cast<Network::SocketType>(0xFFFFFFFF) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(static_cast<uint32_t>(channel->GetType()), 0xFFFFFFFFu);
    EXPECT_EQ(channel->GetImplementation(), nullptr);
  }
}

// FNV-1a over a byte stream, so that both ends of a channel can compare what
// went through without keeping it.
class Checksum {
 public:
  void Add(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      Value = (Value ^ static_cast<uint8_t>(data[i])) * 0x100000001B3ull;
    }
    Size += size;
  }
  bool operator==(const Checksum&) const = default;

  uint64_t Value = 0xCBF29CE484222325ull;
  uint64_t Size = 0;
};

// Random data in random pieces, split over the three parts of each send,
// then our end of the data.
Checksum SendRandom(Network::StreamSocket& channel, uint32_t seed) {
  std::mt19937 random(seed);
  const size_t total = 32768 + random() % 65536;
  std::string data(total, '\0');
  for (char& byte : data) {
    byte = static_cast<char>(random());
  }
  Checksum sent;
  size_t offset = 0;
  while (offset < total) {
    const size_t size = std::min<size_t>(1 + random() % 8192, total - offset);
    const size_t first = random() % (size + 1);
    const size_t second = random() % (size - first + 1);
    const char* at = data.data() + offset;
    if (!channel.Send(at, first, at + first, second, at + first + second, size - first - second)) {
      break;
    }
    sent.Add(at, size);
    offset += size;
  }
  channel.ShutdownSend();
  return sent;
}

Checksum ReceiveAll(Network::StreamSocket& channel, uint32_t seed) {
  std::mt19937 random(seed);
  Checksum received;
  std::vector<char> buffer(8192);
  for (;;) {
    const size_t size = 1 + random() % buffer.size();
    const size_t got = channel.Receive(buffer.data(), size, nullptr, 0, random() % 2 == 0);
    if (got == 0) {
      return received;
    }
    received.Add(buffer.data(), got);
  }
}

// Many channels, opened from both sides, carry random data both ways at
// once; every byte arrives on its own channel, in order.
TEST(ChannelParallel, ManyChannelsCarryTheirDataIntactBothWays) {
  auto pair = NetworkTesting::MakeSessionPair();
  ASSERT_TRUE(pair && pair->A && pair->B);
  constexpr int Channels = 16;
  struct Ends {
    std::unique_ptr<Network::StreamSocket> Opened;  // ours, from OpenChannel
    Network::StreamSocket* A = nullptr;
    Network::StreamSocket* B = nullptr;
  };
  std::vector<Ends> ends(Channels);
  size_t acceptedByA = 0;
  size_t acceptedByB = 0;
  for (int i = 0; i < Channels; ++i) {
    Ends& end = ends[static_cast<size_t>(i)];
    if (i % 2 == 0) {
      end.Opened = pair->A->OpenChannel("", 0, true);
      ASSERT_NE(end.Opened, nullptr);
      NetworkTesting::ChannelCollector::Opened* theirs = pair->CollectorB.WaitFor(acceptedByB++);
      ASSERT_NE(theirs, nullptr);
      end.A = end.Opened.get();
      end.B = theirs->Channel.get();
    } else {
      end.Opened = pair->B->OpenChannel("", 0, true);
      ASSERT_NE(end.Opened, nullptr);
      NetworkTesting::ChannelCollector::Opened* theirs = pair->CollectorA.WaitFor(acceptedByA++);
      ASSERT_NE(theirs, nullptr);
      end.A = theirs->Channel.get();
      end.B = end.Opened.get();
    }
  }

  std::vector<std::future<Checksum>> sent;
  std::vector<std::future<Checksum>> received;
  for (int i = 0; i < Channels; ++i) {
    const Ends& end = ends[static_cast<size_t>(i)];
    const uint32_t seed = static_cast<uint32_t>(i) * 4;
    sent.push_back(std::async(std::launch::async, SendRandom, std::ref(*end.A), seed));
    received.push_back(std::async(std::launch::async, ReceiveAll, std::ref(*end.B), seed + 1));
    sent.push_back(std::async(std::launch::async, SendRandom, std::ref(*end.B), seed + 2));
    received.push_back(std::async(std::launch::async, ReceiveAll, std::ref(*end.A), seed + 3));
  }
  const auto deadline = std::chrono::steady_clock::now() + NetworkTesting::Bound;
  bool inTime = true;
  for (auto* futures : {&sent, &received}) {
    for (std::future<Checksum>& future : *futures) {
      inTime = inTime && future.wait_until(deadline) == std::future_status::ready;
    }
  }
  if (!inTime) {
    ADD_FAILURE() << "the channels did not finish within the bound";
    pair->A->Close();  // every send and receive ends with the session
    pair->B->Close();
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    const Checksum out = sent[i].get();
    const Checksum in = received[i].get();
    EXPECT_GT(out.Size, 0u) << "direction " << i;
    EXPECT_EQ(in.Size, out.Size) << "direction " << i;
    EXPECT_EQ(in.Value, out.Value) << "direction " << i;
  }
}

}  // namespace
