/*
 * Checks the raw session peer and its packet builders against bytes written out by hand. The
 * builder test needs no connection; the others run once per stream kind, with the fixture holding
 * both ends: Peer scripts one side with raw bytes and Stream is the socket at the other. Bytes
 * cross in both directions, and the checks cover packet framing, timeouts, the end of the stream
 * and the wording of failed expectations. Waits are kept finite, so a broken peer shows up as a
 * failed check.
 */
#include "testing/raw_session_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "network/stream_socket.h"
#include "testing/byte_pieces.h"
#include "testing/socket_test_support.h"

namespace {

using NetworkTesting::PeerStreamKind;
using NetworkTesting::RawSessionPeer;
using Testing::Bytes;
using Testing::Hex;
using Testing::S;
namespace SessionBytes = NetworkTesting::SessionBytes;

// How long a read that should find nothing waits. One expected message below spells it out as 20
// ms, so the two change together.
constexpr std::chrono::milliseconds Short{20};

bool SendOn(Network::StreamSocket& stream, const Bytes& bytes) {
  return stream.Send(bytes.data(), bytes.size(), nullptr, 0, nullptr, 0);
}

// Everything the stream receives until its end, bounded.
Bytes ReceiveToEnd(Network::StreamSocket& stream) {
  // If no end comes within the bound, Finish interrupts the receive and returns none. The
  // placeholder text then takes the place of the bytes and fails the caller's comparison.
  NetworkTesting::BackgroundCall<Bytes> call(
      [&stream] {
        Bytes all;
        uint8_t chunk[4096];
        while (const size_t got = stream.Receive(chunk, sizeof chunk, nullptr, 0, true)) {
          all.insert(all.end(), chunk, chunk + got);
        }
        return all;
      },
      [&stream] { stream.Interrupt(); });
  return call.Finish().value_or(S("<no end of the stream>"));
}

// Run returns void, so a fatal assertion inside it would leave only the callable, not the test.
// The steady clock keeps wall clock adjustments out of the measurement.
std::chrono::steady_clock::duration TimeOf(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::steady_clock::now() - start;
}

TEST(SessionBytes, PacketsAreTheBytesWrittenOutByHand) {
  struct Case {
    const char* Name;
    Bytes Built;
    const char* Wire;
  };
  // A header is a two-byte type and a four-byte payload length, both with the low byte first: 300
  // is 0x012C, written 2c 01 00 00. The length leaves out the header itself, so opening channel 1
  // with "ab" gives 4 + 2 = 6.
  const Case cases[] = {
      {"OpenChannel", SessionBytes::OpenChannel(1, S("ab")), "02 00 06 00 00 00 01 00 00 00 61 62"},
      {"OpenChannel without data", SessionBytes::OpenChannel(1), "02 00 04 00 00 00 01 00 00 00"},
      {"OpenChannelReply", SessionBytes::OpenChannelReply(2, 1),
       "03 00 08 00 00 00 02 00 00 00 01 00 00 00"},
      {"Stop", SessionBytes::Stop(1), "04 00 04 00 00 00 01 00 00 00"},
      {"StopAck", SessionBytes::StopAck(0x01020304), "05 00 04 00 00 00 04 03 02 01"},
      {"Data", SessionBytes::Data(1, S("xyz")), "06 00 07 00 00 00 01 00 00 00 78 79 7a"},
      {"KeepAlive", SessionBytes::KeepAlive(), "07 00 04 00 00 00 00 00 00 00"},
      {"Close", SessionBytes::Close(), "01 00 00 00 00 00"},
      {"Packet of no type", SessionBytes::Packet(8, {0xAB, 0xCD}), "08 00 02 00 00 00 ab cd"},
      {"Header alone", SessionBytes::Header(0x0102, 300), "02 01 2c 01 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.Built), c.Wire) << c.Name;
  }
  EXPECT_EQ(Hex({}), "");
}

class RawSessionPeerTest : public ::testing::TestWithParam<PeerStreamKind> {
 protected:
  // The peer gives its stream away once; a second take must yield null. A fatal failure here keeps
  // the test body from running.
  void SetUp() override {
    Stream = Peer.TakeStream();
    ASSERT_TRUE(Stream);
    ASSERT_FALSE(Peer.TakeStream());
  }

  RawSessionPeer Peer{GetParam()};
  // Declared after Peer, so it is destroyed first.
  std::unique_ptr<Network::StreamSocket> Stream;
};

INSTANTIATE_TEST_SUITE_P(, RawSessionPeerTest,
                         ::testing::Values(PeerStreamKind::Interruptible,
                                           PeerStreamKind::PipeSocket),
                         [](const auto& info) {
                           // Any kind other than Interruptible is named PipeSocket, so a third
                           // value would need a name of its own: googletest requires unique names.
                           return info.param == PeerStreamKind::Interruptible ? "Interruptible"
                                                                              : "PipeSocket";
                         });

TEST_P(RawSessionPeerTest, TheStreamReceivesExactlyTheBytesSentThenTheEnd) {
  ASSERT_TRUE(Peer.Send(SessionBytes::OpenChannel(1, S("ab"))));
  // Announces 300 payload bytes that never follow. Send must pass it on as it is, giving 12 + 6 =
  // 18 bytes before the end.
  ASSERT_TRUE(Peer.Send(SessionBytes::Header(2, 300)));
  Peer.ShutdownWrite();
  EXPECT_EQ(Hex(ReceiveToEnd(*Stream)), "02 00 06 00 00 00 01 00 00 00 61 62 02 00 2c 01 00 00");
}

TEST_P(RawSessionPeerTest, ReadsOnePacketAtATimeByItsHeader) {
  const Bytes data = SessionBytes::Data(1, S("xyz"));
  const Bytes close = SessionBytes::Close();
  const Bytes keepAlive = SessionBytes::KeepAlive();
  // Three packets leave in one call, so only the lengths in their headers tell the peer where each
  // one stops.
  ASSERT_TRUE(Stream->Send(data.data(), data.size(), close.data(), close.size(), keepAlive.data(),
                           keepAlive.size()));
  const std::optional<NetworkTesting::ReceivedPacket> packet = Peer.ReadPacket();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->Type, 6);
  EXPECT_EQ(Hex(packet->Payload), "01 00 00 00 78 79 7a");
  EXPECT_TRUE(Peer.ExpectPacket(close));
  EXPECT_TRUE(Peer.ExpectPacket(keepAlive));
  EXPECT_TRUE(Peer.ExpectNothingFor(Short));
}

// Each piece comes after a read gave up, so the packet is put together from
// bytes of several reads.
TEST_P(RawSessionPeerTest, AssemblesAPacketSplitAcrossWrites) {
  const Bytes reply = SessionBytes::OpenChannelReply(2, 1);
  // The reply is 14 bytes long: the cut at 3 falls inside the header, the one at 8 two bytes into
  // the payload.
  const size_t cuts[] = {0, 3, 8, reply.size()};
  for (size_t i = 1; i < std::size(cuts); ++i) {
    ASSERT_TRUE(SendOn(*Stream, Bytes(reply.begin() + cuts[i - 1], reply.begin() + cuts[i])));
    if (i + 1 < std::size(cuts)) {
      EXPECT_FALSE(Peer.ReadPacket(Short)) << "after " << cuts[i] << " bytes";
    }
  }
  EXPECT_TRUE(Peer.ExpectPacket(reply));
  ASSERT_TRUE(SendOn(*Stream, S("abcd")));
  // Four of five bytes are there. The failed read must keep them, as the next one returns all
  // five.
  EXPECT_FALSE(Peer.ReadBytes(5, Short));
  ASSERT_TRUE(SendOn(*Stream, S("e")));
  EXPECT_EQ(Peer.ReadBytes(5, Short), S("abcde"));
}

TEST_P(RawSessionPeerTest, GivesUpWithinItsBoundOnSilence) {
  const auto waited = TimeOf([&] {
    EXPECT_FALSE(Peer.ReadPacket(Short));
    EXPECT_FALSE(Peer.ReadBytes(1, Short));
    EXPECT_TRUE(Peer.ExpectNothingFor(Short));
    const ::testing::AssertionResult ended = Peer.ExpectEndOfStream(Short);
    EXPECT_FALSE(ended);
    EXPECT_EQ(std::string(ended.message()),
              "expected the end of the stream, got no bytes then nothing for 20 ms");
  });
  // Four silent waits in a row, so at least 80 ms must pass.
  EXPECT_GE(waited, 4 * Short);
  EXPECT_LT(waited, NetworkTesting::Bound);
}

TEST_P(RawSessionPeerTest, ReportsTheEndOfTheStreamAtOnce) {
  ASSERT_TRUE(SendOn(*Stream, SessionBytes::Stop(1)));
  Stream->ShutdownSend();
  const auto waited = TimeOf([&] {
    EXPECT_TRUE(Peer.ExpectPacket(SessionBytes::Stop(1)));
    EXPECT_TRUE(Peer.ExpectEndOfStream());
    // Once the end is reached, a further read gives none as well.
    EXPECT_FALSE(Peer.ReadPacket());
  });
  EXPECT_LT(waited, NetworkTesting::Bound);
}

TEST_P(RawSessionPeerTest, NamesTheBytesOfAPacketCutShortByTheEnd) {
  // Half of a six-byte header, so not even the payload length is complete.
  ASSERT_TRUE(SendOn(*Stream, Bytes{0x04, 0x00, 0x04}));
  Stream.reset();
  const ::testing::AssertionResult read = Peer.ExpectPacket(SessionBytes::Stop(1));
  EXPECT_FALSE(read);
  EXPECT_EQ(std::string(read.message()),
            "expected 04 00 04 00 00 00 01 00 00 00, got 04 00 04 then the end of the stream");
}

// A side that closes with our bytes unread resets the connection: that is
// its end too, as when a session stops reading at a bad header.
TEST_P(RawSessionPeerTest, TakesAResetForTheEndOfTheStream) {
  // The stream takes only the 6 header bytes of these 306, leaving 300 unread when it is released.
  ASSERT_TRUE(Peer.Send(Testing::Cat({SessionBytes::Header(2, 300), Bytes(300, 0x55)})));
  uint8_t header[6];
  ASSERT_EQ(Stream->Receive(header, sizeof header, nullptr, 0, false), sizeof header);
  Stream.reset();
  EXPECT_TRUE(Peer.ExpectEndOfStream());
  EXPECT_FALSE(Peer.Send(SessionBytes::Close()));
}

TEST_P(RawSessionPeerTest, ShowsWhatCameInHexWhenAnExpectationFails) {
  // Differs from the expected packet in its type byte alone, 05 against 04.
  ASSERT_TRUE(SendOn(*Stream, SessionBytes::StopAck(1)));
  const ::testing::AssertionResult other = Peer.ExpectPacket(SessionBytes::Stop(1));
  EXPECT_FALSE(other);
  EXPECT_EQ(std::string(other.message()),
            "expected 04 00 04 00 00 00 01 00 00 00, got 05 00 04 00 00 00 01 00 00 00");

  // The mismatched packet was consumed by the failed expectation, so the next message shows only
  // these bytes.
  ASSERT_TRUE(SendOn(*Stream, SessionBytes::KeepAlive()));
  const ::testing::AssertionResult quiet = Peer.ExpectNothingFor(NetworkTesting::Bound);
  EXPECT_FALSE(quiet);
  EXPECT_EQ(std::string(quiet.message()),
            "expected nothing for 10000 ms, got 07 00 04 00 00 00 00 00 00 00");
}

}  // namespace
