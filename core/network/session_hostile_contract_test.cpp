// A hostile peer on the session stream: packet types and lengths are read in
// all their bits (a type or length whose low bytes look harmless is still
// refused), and a stream that ends at any byte of a packet ends the session
// without acting on the packet cut short.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "network/session.h"
#include "testing/assertion_log.h"
#include "testing/byte_pieces.h"
#include "testing/raw_session_peer.h"
#include "testing/session_script.h"
#include "testing/session_test_support.h"
#include "testing/socket_test_support.h"

namespace {

using NetworkTesting::FromHex;
using NetworkTesting::KeepAlivePacket;
using NetworkTesting::RawSession;
using NetworkTesting::ReceiveBounded;
using NetworkTesting::ReceiveToEndBounded;
using Testing::Bytes;
using Testing::Cat;

const std::string InvalidType = R"(!"Invalid packet type.")";
const std::string LengthOfBuffer = "header.Length <= sizeof(buffer)";

// The peer has opened its channel 1 with "ab", answered with our id 1.
Network::StreamSocket* OpenFirstChannel(RawSession& raw) {
  if (!raw.Session || !raw.Peer.Send(FromHex("02 00 06 00 00 00 01 00 00 00 61 62")) ||
      !raw.Peer.ExpectPacket(FromHex("03 00 08 00 00 00 01 00 00 00 01 00 00 00"))) {
    return nullptr;
  }
  NetworkTesting::ChannelLog::Opened* first = raw.Listener.WaitFor(0);
  return first ? first->Channel.get() : nullptr;
}

TEST(SessionHostile, TypesAndLengthsCountInAllTheirBits) {
  struct Case {
    const char* Name;
    Bytes Sent;
    std::vector<std::string> Assertions;
  };
  const Case cases[] = {
      // Types whose low byte names a packet type.
      {"type 0x0106 with a data payload", FromHex("06 01 06 00 00 00 01 00 00 00 68 69"),
       {InvalidType}},
      {"type 0x0107 with a keep-alive payload", FromHex("07 01 04 00 00 00 00 00 00 00"),
       {InvalidType}},
      {"type 0x0101 with a payload", FromHex("01 01 04 00 00 00 00 00 00 00"), {InvalidType}},
      {"type 0x0104 with a stop payload", FromHex("04 01 04 00 00 00 01 00 00 00"), {InvalidType}},
      {"type 0xFFFF", FromHex("ff ff 04 00 00 00 01 00 00 00"), {InvalidType}},
      // Lengths whose low bytes would fit the control buffer.
      {"keep-alive of length 0x00010004", FromHex("07 00 04 00 01 00"), {LengthOfBuffer}},
      {"stop of length 0x01000004", FromHex("04 00 04 00 00 01"), {LengthOfBuffer}},
      {"open of length 0x80000006", FromHex("02 00 06 00 00 80"), {LengthOfBuffer}},
      {"reply of length 0xFFFFFFFF", FromHex("03 00 ff ff ff ff"), {LengthOfBuffer}},
      {"keep-alive of length 0x00000104", FromHex("07 00 04 01 00 00"), {LengthOfBuffer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Testing::AssertionLog log;
    RawSession raw;
    Network::StreamSocket* channel = OpenFirstChannel(raw);
    ASSERT_NE(channel, nullptr);
    // Bytes for our channel after the packet: a session that read on would
    // deliver them.
    ASSERT_TRUE(raw.Peer.Send(Cat({c.Sent, FromHex("06 00 05 00 00 00 01 00 00 00 7a")})));
    EXPECT_TRUE(raw.Peer.ExpectEndOfStream(std::chrono::milliseconds(2000)));
    EXPECT_EQ(ReceiveToEndBounded(*channel), std::optional<std::string>(""));
    EXPECT_FALSE(raw.Session->SendKeepAlive());
    EXPECT_EQ(raw.Listener.Count(), 1u);
    EXPECT_EQ(log.Take(), c.Assertions);
  }
}

TEST(SessionHostile, AStreamEndingAtAnyByteEndsTheSessionWithoutTheCutPacket) {
  // A second open, data for our channel, a stop for it and a keep-alive.
  struct Piece {
    Bytes Packet;
    std::string Delivered;  // to our channel once the packet is whole
    size_t Channels;        // channels the peer has opened once it is whole
  };
  const Piece pieces[] = {
      {FromHex("02 00 07 00 00 00 02 00 00 00 63 64 65"), "", 2},
      {FromHex("06 00 07 00 00 00 01 00 00 00 68 69 6a"), "hij", 2},
      {FromHex("04 00 04 00 00 00 01 00 00 00"), "hij", 2},
      {KeepAlivePacket, "hij", 2},
  };
  Bytes stream;
  for (const Piece& piece : pieces) {
    stream.insert(stream.end(), piece.Packet.begin(), piece.Packet.end());
  }
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // What the packets completed before the cut did.
    std::string delivered;
    size_t channels = 1;
    size_t end = 0;
    for (const Piece& piece : pieces) {
      end += piece.Packet.size();
      if (end > cut) break;
      delivered = piece.Delivered;
      channels = piece.Channels;
    }
    Testing::AssertionLog log;
    RawSession raw;
    Network::StreamSocket* channel = OpenFirstChannel(raw);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(raw.Peer.Send(Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut))));
    raw.Peer.ShutdownWrite();
    if (cut >= pieces[0].Packet.size()) {
      // The answer to the second open comes before the end.
      EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("03 00 08 00 00 00 02 00 00 00 02 00 00 00")));
    }
    EXPECT_TRUE(raw.Peer.ExpectEndOfStream(std::chrono::milliseconds(2000)));
    const std::optional<std::string> received = ReceiveToEndBounded(*channel);
    ASSERT_TRUE(received.has_value());
    // Bytes of a data packet cut short may or may not reach the channel, but
    // never more than it announced and never out of order.
    if (cut < pieces[0].Packet.size() + pieces[1].Packet.size()) {
      EXPECT_TRUE(std::string("hij").rfind(*received, 0) == 0) << *received;
    } else {
      EXPECT_EQ(*received, delivered);
    }
    EXPECT_EQ(raw.Listener.Count(), channels);
    EXPECT_EQ(log.Take(), std::vector<std::string>{});
  }
}

TEST(SessionHostile, AnOpenFillingTheControlBufferHandsOverAllItsData) {
  Testing::AssertionLog log;
  RawSession raw;
  ASSERT_TRUE(raw.Session);
  const Bytes data(252, 0x5A);
  ASSERT_TRUE(raw.Peer.Send(Cat({FromHex("02 00 00 01 00 00 07 00 00 00"), data})));
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("03 00 08 00 00 00 01 00 00 00 07 00 00 00")));
  NetworkTesting::ChannelLog::Opened* opened = raw.Listener.WaitFor(0);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->Data, std::string(data.begin(), data.end()));
  // One byte more is refused before any of it is read.
  ASSERT_TRUE(raw.Peer.Send(Cat({FromHex("02 00 01 01 00 00 08 00 00 00"), data, {0x5A}})));
  EXPECT_TRUE(raw.Peer.ExpectEndOfStream(std::chrono::milliseconds(2000)));
  EXPECT_EQ(raw.Listener.Count(), 1u);
  EXPECT_EQ(log.Take(), std::vector<std::string>{LengthOfBuffer});
}

TEST(SessionHostile, PacketsForAReleasedIdAreDroppedUntilThePeerOpensItAgain) {
  Testing::AssertionLog log;
  RawSession raw;
  ASSERT_TRUE(raw.Session);
  ASSERT_NE(raw.AcceptFromPeer(5, 1), nullptr);
  std::unique_ptr<Network::StreamSocket> released = std::move(raw.Listener.WaitFor(0)->Channel);
  ASSERT_TRUE(raw.Peer.Send(Cat({FromHex("05 00 04 00 00 00 05 00 00 00"),            // release
                                 FromHex("06 00 08 00 00 00 05 00 00 00 6c 61 74 65"),  // "late"
                                 FromHex("04 00 04 00 00 00 05 00 00 00"),
                                 FromHex("05 00 04 00 00 00 05 00 00 00"),
                                 FromHex("02 00 09 00 00 00 05 00 00 00 61 67 61 69 6e"),
                                 FromHex("06 00 05 00 00 00 05 00 00 00 7a")})));
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("03 00 08 00 00 00 02 00 00 00 05 00 00 00")));
  NetworkTesting::ChannelLog::Opened* again = raw.Listener.WaitFor(1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Data, "again");
  EXPECT_EQ(ReceiveBounded(*again->Channel, 1), std::optional<std::string>("z"));
  EXPECT_EQ(ReceiveToEndBounded(*released), std::optional<std::string>(""));
  // The released end goes without a word; the session carries on.
  released.reset();
  EXPECT_TRUE(raw.Session->SendKeepAlive());
  EXPECT_TRUE(raw.Peer.ExpectPacket(KeepAlivePacket));
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
}

}  // namespace
