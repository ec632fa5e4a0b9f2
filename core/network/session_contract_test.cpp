// What a session promises its peer and its owner, byte for byte against a
// scripted raw peer: how it reads every kind of packet, how channels are
// opened from both sides at once and released from either, and how closing,
// disconnection, keep-alives and the on-empty callbacks behave.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/session.h"
#include "testing/assertion_log.h"
#include "testing/byte_pieces.h"
#include "testing/gate.h"
#include "testing/raw_session_peer.h"
#include "testing/session_script.h"
#include "testing/session_test_support.h"
#include "testing/socket_test_support.h"

namespace {

using NetworkTesting::BackgroundCall;
using NetworkTesting::ClosePacket;
using NetworkTesting::EmptyCounter;
using NetworkTesting::FromHex;
using NetworkTesting::KeepAlivePacket;
using NetworkTesting::RawSession;
using NetworkTesting::ReceiveBounded;
using NetworkTesting::ReceiveToEndBounded;
using NetworkTesting::SendText;
using NetworkTesting::Short;
using Testing::Bytes;
using Testing::Cat;

// What the session does once a case's bytes have been read.
enum class Then {
  GoesOn,   // it stays open: our channel gets later data, keep-alives go out
  Ends,     // it disconnects: the peer sees the end of the stream
  Refused,  // the packet is refused without an answer; whether the session
            // stays open is not part of the contract
};

struct PacketCase {
  const char* Name;
  Bytes Held;  // sent first; the session must wait for more before it acts
  Bytes Sent;
  std::vector<std::string> Assertions;  // exact expressions, in order
  Then Outcome;
  std::string Delivered = "";  // to the channel the peer opened first
  Bytes Answer = {};           // what the session sends in answer, in order
  size_t Channels = 1;         // channels the peer has opened in the end
  bool PeerEnds = false;       // the peer ends its stream after the bytes
};

// Every case starts from the same point: the peer has opened its first
// channel (its id 1) with "ab" and the session has answered with its id 1.
TEST(SessionPacketRules, EachPacketIsReadAsTheProtocolSays) {
  const std::string SizeOfPrefix = "size >= ChannelBuffer::PREFIX_SIZE";
  const std::string LengthOfBuffer = "header.Length <= sizeof(buffer)";
  const std::string InvalidType = R"(!"Invalid packet type.")";
  const std::string OpenSize = "size >= sizeof(ChannelID)";
  const std::string ReplySize = "size == 2 * sizeof(ChannelID)";
  const std::string IdSize = "size == sizeof(ChannelID)";
  const std::string BothIds = "id && remoteId";
  const std::string DuplicateId =
      R"(RemoteChannels.find(remoteId) == RemoteChannels.end() && "Channels ID logic broken")";
  const Bytes quarterKilobyte(256, 0x5A);

  const PacketCase cases[] = {
      {"data", {}, FromHex("06 00 06 00 00 00 01 00 00 00 68 69"), {}, Then::GoesOn, "hi"},
      {"data of length 4 carries nothing",
       {},
       FromHex("06 00 04 00 00 00 01 00 00 00"),
       {},
       Then::GoesOn},
      {"keep-alive", {}, FromHex("07 00 04 00 00 00 00 00 00 00"), {}, Then::GoesOn},
      {"a control payload of 256 bytes is read",
       {},
       Cat({FromHex("07 00 00 01 00 00"), quarterKilobyte}),
       {},
       Then::GoesOn},
      {"data for an id never recorded",
       {},
       FromHex("06 00 06 00 00 00 09 00 00 00 6e 6f"),
       {},
       Then::GoesOn},
      {"stop for an id never recorded",
       {},
       FromHex("04 00 04 00 00 00 09 00 00 00"),
       {},
       Then::GoesOn},
      {"stop ack for an id never recorded",
       {},
       FromHex("05 00 04 00 00 00 09 00 00 00"),
       {},
       Then::GoesOn},
      {"a reply for no channel of ours, then data under its id",
       {},
       FromHex("03 00 08 00 00 00 07 00 00 00 63 00 00 00  06 00 05 00 00 00 07 00 00 00 78"),
       {},
       Then::GoesOn},
      {"a second open gets the next id",
       {},
       FromHex("02 00 04 00 00 00 02 00 00 00"),
       {},
       Then::GoesOn,
       "",
       FromHex("03 00 08 00 00 00 02 00 00 00 02 00 00 00"),
       2},
      {"an open under an id the peer already uses",
       {},
       FromHex("02 00 06 00 00 00 01 00 00 00 63 64"),
       {DuplicateId},
       Then::Refused},
      {"type 8 with length 10: the ten bytes are read, then it ends",
       FromHex("08 00 0a 00 00 00 00 01 02 03 04 05 06 07 08"),
       FromHex("09"),
       {InvalidType},
       Then::Ends},
      {"type 0", {}, FromHex("00 00 04 00 00 00 01 00 00 00"), {InvalidType}, Then::Ends},
      {"type 2 with length 300 ends without its payload",
       {},
       FromHex("02 00 2c 01 00 00"),
       {LengthOfBuffer},
       Then::Ends},
      {"type 3 with length 257", {}, FromHex("03 00 01 01 00 00"), {LengthOfBuffer}, Then::Ends},
      {"close", {}, FromHex("01 00 00 00 00 00"), {}, Then::Ends},
      {"close with a length ends without its payload",
       {},
       FromHex("01 00 0a 00 00 00"),
       {},
       Then::Ends},
      {"data, then close: the data are still read",
       {},
       FromHex("06 00 06 00 00 00 01 00 00 00 68 69  01 00 00 00 00 00"),
       {},
       Then::Ends,
       "hi"},
      {"open of length 0", {}, FromHex("02 00 00 00 00 00"), {}, Then::Ends},
      {"reply of length 0", {}, FromHex("03 00 00 00 00 00"), {}, Then::Ends},
      {"stop of length 0", {}, FromHex("04 00 00 00 00 00"), {}, Then::Ends},
      {"stop ack of length 0", {}, FromHex("05 00 00 00 00 00"), {}, Then::Ends},
      {"keep-alive of length 0", {}, FromHex("07 00 00 00 00 00"), {}, Then::Ends},
      {"data of length 0", {}, FromHex("06 00 00 00 00 00"), {SizeOfPrefix}, Then::Ends},
      {"data of length 3 ends without its payload",
       {},
       FromHex("06 00 03 00 00 00"),
       {SizeOfPrefix},
       Then::Ends},
      {"data longer than the allocator can give", {}, FromHex("06 00 f0 ff ff ff"), {}, Then::Ends},
      {"open of length 3", {}, FromHex("02 00 03 00 00 00 05 00 00"), {OpenSize}, Then::Ends},
      {"reply of length 7",
       {},
       FromHex("03 00 07 00 00 00 05 00 00 00 01 00 00"),
       {ReplySize},
       Then::Ends},
      {"reply of length 9",
       {},
       FromHex("03 00 09 00 00 00 05 00 00 00 01 00 00 00 00"),
       {ReplySize},
       Then::Ends},
      {"reply with a new id of 0",
       {},
       FromHex("03 00 08 00 00 00 00 00 00 00 01 00 00 00"),
       {BothIds},
       Then::Ends},
      {"reply with a requester id of 0",
       {},
       FromHex("03 00 08 00 00 00 05 00 00 00 00 00 00 00"),
       {BothIds},
       Then::Ends},
      {"stop of length 3", {}, FromHex("04 00 03 00 00 00 01 00 00"), {IdSize}, Then::Ends},
      {"stop of length 5", {}, FromHex("04 00 05 00 00 00 01 00 00 00 00"), {IdSize}, Then::Ends},
      {"stop ack of length 3", {}, FromHex("05 00 03 00 00 00 01 00 00"), {IdSize}, Then::Ends},
      {"stop ack of length 5",
       {},
       FromHex("05 00 05 00 00 00 01 00 00 00 00"),
       {IdSize},
       Then::Ends},
      {"the stream ends inside a header", {}, FromHex("06 00 07"), {}, Then::Ends, "", {}, 1, true},
      {"the stream ends inside an open's payload",
       {},
       FromHex("02 00 06 00 00 00 05 00 00"),
       {},
       Then::Ends,
       "",
       {},
       1,
       true},
  };

  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Testing::AssertionLog log;
    RawSession raw;
    ASSERT_TRUE(raw.Session);
    ASSERT_TRUE(raw.Peer.Send(FromHex("02 00 06 00 00 00 01 00 00 00 61 62")));
    ASSERT_TRUE(raw.Peer.ExpectPacket(FromHex("03 00 08 00 00 00 01 00 00 00 01 00 00 00")));
    NetworkTesting::ChannelLog::Opened* first = raw.Listener.WaitFor(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Data, "ab");
    Network::StreamSocket& channel = *first->Channel;

    if (!c.Held.empty()) {
      ASSERT_TRUE(raw.Peer.Send(c.Held));
      EXPECT_TRUE(raw.Peer.ExpectNothingFor(Short)) << "it acted on a part of the packet";
    }
    ASSERT_TRUE(raw.Peer.Send(c.Sent));
    if (c.PeerEnds) {
      raw.Peer.ShutdownWrite();
    }
    if (!c.Answer.empty()) {
      EXPECT_TRUE(raw.Peer.ExpectPacket(c.Answer));
    }
    switch (c.Outcome) {
      case Then::GoesOn:
        ASSERT_TRUE(raw.Peer.Send(FromHex("06 00 05 00 00 00 01 00 00 00 7a")));
        EXPECT_EQ(ReceiveBounded(channel, c.Delivered.size() + 1), c.Delivered + "z");
        // The keep-alive is the next packet: nothing else went out before it.
        EXPECT_TRUE(raw.Session->SendKeepAlive());
        EXPECT_TRUE(raw.Peer.ExpectPacket(KeepAlivePacket));
        break;
      case Then::Ends: {
        // A session that ends does so at once; a shorter bound keeps a
        // failing row from holding the table up for long.
        const ::testing::AssertionResult ended =
            raw.Peer.ExpectEndOfStream(std::chrono::milliseconds(2000));
        EXPECT_TRUE(ended);
        if (ended) {
          EXPECT_EQ(ReceiveToEndBounded(channel), c.Delivered);
          EXPECT_FALSE(raw.Session->SendKeepAlive());
        }
        break;
      }
      case Then::Refused:
        // The session may have ended already, and the send fail with it.
        (void)raw.Peer.Send(FromHex("06 00 05 00 00 00 01 00 00 00 7a"));
        {
          const std::optional<std::string> after = ReceiveBounded(channel, 1);
          EXPECT_TRUE(after == "z" || after == "") << (after ? *after : "<no end>");
        }
        EXPECT_FALSE(raw.Peer.ReadPacket(Short)) << "the refused packet was answered";
        break;
    }
    EXPECT_EQ(raw.Listener.Count(), c.Channels);
    EXPECT_EQ(log.Take(), c.Assertions);
  }
}

// Both sides open at once. Each numbers its channels from its own counter,
// so the same numbers name different channels in the two directions.
TEST(SessionOpen, CrossingOpensGetIdsFromEachSidesOwnCounter) {
  RawSession raw;
  ASSERT_TRUE(raw.Session);
  std::unique_ptr<Network::StreamSocket> ours = raw.Session->OpenChannel("", 0, false);
  ASSERT_NE(ours, nullptr);
  // The peer sends its own open before it has read ours.
  ASSERT_TRUE(raw.Peer.Send(FromHex("02 00 04 00 00 00 01 00 00 00")));
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("02 00 04 00 00 00 01 00 00 00")));
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("03 00 08 00 00 00 02 00 00 00 01 00 00 00")));
  ASSERT_TRUE(raw.Peer.Send(FromHex("03 00 08 00 00 00 02 00 00 00 01 00 00 00")));
  NetworkTesting::ChannelLog::Opened* theirs = raw.Listener.WaitFor(0);
  ASSERT_NE(theirs, nullptr);

  // The peer's 1 is the channel it opened, its 2 the one we opened.
  ASSERT_TRUE(
      raw.Peer.Send(FromHex("06 00 05 00 00 00 01 00 00 00 41  "
                            "06 00 05 00 00 00 02 00 00 00 42")));
  EXPECT_EQ(ReceiveBounded(*theirs->Channel, 1), "A");
  EXPECT_EQ(ReceiveBounded(*ours, 1), "B");
  ASSERT_TRUE(SendText(*ours, "c"));
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("06 00 05 00 00 00 01 00 00 00 63")));
  ASSERT_TRUE(SendText(*theirs->Channel, "d"));
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("06 00 05 00 00 00 02 00 00 00 64")));
}

TEST(SessionOpen, TwoSessionsOpeningAtOnceEachGetTheirChannel) {
  for (int round = 0; round < 10; ++round) {
    auto pair = NetworkTesting::MakeSessionPair();
    ASSERT_TRUE(pair && pair->A && pair->B);
    BackgroundCall<std::unique_ptr<Network::StreamSocket>> fromA(
        [&] { return pair->A->OpenChannel("a", 1, true); }, [&] { pair->A->Close(); });
    BackgroundCall<std::unique_ptr<Network::StreamSocket>> fromB(
        [&] { return pair->B->OpenChannel("b", 1, true); }, [&] { pair->B->Close(); });
    std::optional<std::unique_ptr<Network::StreamSocket>> openedByA = fromA.Finish();
    std::optional<std::unique_ptr<Network::StreamSocket>> openedByB = fromB.Finish();
    ASSERT_TRUE(openedByA && *openedByA && openedByB && *openedByB) << "round " << round;
    NetworkTesting::ChannelCollector::Opened* atB = pair->CollectorB.WaitFor(0);
    NetworkTesting::ChannelCollector::Opened* atA = pair->CollectorA.WaitFor(0);
    ASSERT_TRUE(atA && atB);
    EXPECT_EQ(atB->Data, "a");
    EXPECT_EQ(atA->Data, "b");
    ASSERT_TRUE(SendText(**openedByA, "to B"));
    ASSERT_TRUE(SendText(**openedByB, "to A"));
    ASSERT_TRUE(SendText(*atA->Channel, "back to B"));
    EXPECT_EQ(ReceiveBounded(*atB->Channel, 4), "to B");
    EXPECT_EQ(ReceiveBounded(*atA->Channel, 4), "to A");
    EXPECT_EQ(ReceiveBounded(**openedByB, 9), "back to B");
  }
}

struct ReleaseCase {
  const char* Name;
  bool WeOpened;    // else the peer opened it
  bool HalfClosed;  // both sides sent Stop before
  bool PeerFirst;   // the peer releases before we do
};

// Our id for the channel is 1, the peer's 5. A release is told once: by
// whichever side goes first, and never back.
TEST(SessionRelease, AReleaseIsToldOnceByTheSideThatGoesFirst) {
  const Bytes ourStop = FromHex("04 00 04 00 00 00 01 00 00 00");
  const Bytes ourStopAck = FromHex("05 00 04 00 00 00 01 00 00 00");
  const Bytes theirStop = FromHex("04 00 04 00 00 00 05 00 00 00");
  const Bytes theirStopAck = FromHex("05 00 04 00 00 00 05 00 00 00");
  const ReleaseCase cases[] = {
      {"we release a channel the peer opened", false, false, false},
      {"we release a channel we opened", true, false, false},
      {"we release after both half-closed", false, true, false},
      {"the peer releases a channel it opened", false, false, true},
      {"the peer releases a channel we opened", true, false, true},
      {"the peer releases after both half-closed", true, true, true},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Testing::AssertionLog log;
    RawSession raw;
    ASSERT_TRUE(raw.Session);
    EmptyCounter empty;
    raw.Session->AddOnEmptyCallback(&empty);
    std::unique_ptr<Network::StreamSocket> channel;
    if (c.WeOpened) {
      channel = raw.Session->OpenChannel("", 0, false);
      ASSERT_NE(channel, nullptr);
      EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("02 00 04 00 00 00 01 00 00 00")));
      // Data after the reply are read once the channel has started.
      ASSERT_TRUE(
          raw.Peer.Send(FromHex("03 00 08 00 00 00 05 00 00 00 01 00 00 00  "
                                "06 00 05 00 00 00 05 00 00 00 79")));
      EXPECT_EQ(ReceiveBounded(*channel, 1), "y");
    } else {
      ASSERT_NE(raw.AcceptFromPeer(5, 1), nullptr);
      channel = std::move(raw.Listener.WaitFor(0)->Channel);
    }
    ASSERT_TRUE(SendText(*channel, "x"));
    EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("06 00 05 00 00 00 01 00 00 00 78")));
    if (c.HalfClosed) {
      channel->ShutdownSend();
      EXPECT_TRUE(raw.Peer.ExpectPacket(ourStop));
      ASSERT_TRUE(raw.Peer.Send(theirStop));
      EXPECT_EQ(ReceiveToEndBounded(*channel), "");
    }
    if (c.PeerFirst) {
      ASSERT_TRUE(raw.Peer.Send(theirStopAck));
      EXPECT_EQ(ReceiveToEndBounded(*channel), "");
      EXPECT_TRUE(empty.WaitFor(1));
      EXPECT_FALSE(SendText(*channel, "late"));
      channel.reset();
    } else {
      channel.reset();
      EXPECT_TRUE(raw.Peer.ExpectPacket(ourStopAck));
      EXPECT_TRUE(empty.WaitFor(1));
      // The peer's own release crosses ours; it is not answered.
      ASSERT_TRUE(raw.Peer.Send(theirStopAck));
    }
    // Nothing went out after the release but this keep-alive.
    ASSERT_TRUE(raw.Peer.Send(FromHex("02 00 04 00 00 00 06 00 00 00")));
    EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("03 00 08 00 00 00 02 00 00 00 06 00 00 00")));
    // The listener hears of the channel after the reply's send has let the
    // send lock go; a keep-alive before that may rightly be skipped.
    ASSERT_NE(raw.Listener.WaitFor(c.WeOpened ? 0 : 1), nullptr);
    EXPECT_TRUE(raw.Session->SendKeepAlive());
    EXPECT_TRUE(raw.Peer.ExpectPacket(KeepAlivePacket));
    EXPECT_EQ(empty.Count(), 1);
    raw.Session->RemoveOnEmptyCallback(&empty);
    EXPECT_EQ(log.Take(), std::vector<std::string>{});
  }
}

// Closing with channels in every stage of their life: each reader wakes
// with the end of its data, the peer gets one Close and nothing after it,
// and the session calls its on-empty callbacks.
TEST(SessionClose, ClosingWithChannelsOpenEndsTheirReadsAndSendsOneClose) {
  Testing::AssertionLog log;
  RawSession raw;
  ASSERT_TRUE(raw.Session);
  EmptyCounter empty;
  raw.Session->AddOnEmptyCallback(&empty);
  ASSERT_NE(raw.AcceptFromPeer(5, 1), nullptr);
  std::unique_ptr<Network::StreamSocket> accepted = std::move(raw.Listener.WaitFor(0)->Channel);
  std::unique_ptr<Network::StreamSocket> confirmed = raw.Session->OpenChannel("", 0, false);
  ASSERT_NE(confirmed, nullptr);
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("02 00 04 00 00 00 02 00 00 00")));
  ASSERT_TRUE(raw.Peer.Send(FromHex("03 00 08 00 00 00 06 00 00 00 02 00 00 00")));
  std::unique_ptr<Network::StreamSocket> unconfirmed = raw.Session->OpenChannel("", 0, false);
  ASSERT_NE(unconfirmed, nullptr);
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("02 00 04 00 00 00 03 00 00 00")));
  // Data queued on one channel before the close are still read.
  ASSERT_TRUE(raw.Peer.Send(FromHex("06 00 06 00 00 00 05 00 00 00 6f 6b")));
  EXPECT_EQ(ReceiveBounded(*accepted, 1), "o");

  std::vector<std::unique_ptr<BackgroundCall<std::string>>> readers;
  for (Network::StreamSocket* channel : {accepted.get(), confirmed.get(), unconfirmed.get()}) {
    readers.push_back(std::make_unique<BackgroundCall<std::string>>(
        [channel] { return NetworkTesting::ReceiveString(*channel, 8); },
        [channel] { channel->Interrupt(); }));
  }
  std::this_thread::sleep_for(Short);
  raw.Session->Close();
  EXPECT_EQ(readers[0]->Finish(), "k");
  EXPECT_EQ(readers[1]->Finish(), "");
  EXPECT_EQ(readers[2]->Finish(), "");
  EXPECT_EQ(empty.Count(), 1);
  EXPECT_TRUE(raw.Peer.ExpectPacket(ClosePacket));

  raw.Session->Close();
  for (Network::StreamSocket* channel : {accepted.get(), confirmed.get(), unconfirmed.get()}) {
    EXPECT_FALSE(SendText(*channel, "late"));
  }
  accepted.reset();
  confirmed.reset();
  unconfirmed.reset();
  EXPECT_FALSE(raw.Session->SendKeepAlive());
  EXPECT_FALSE(raw.Peer.ReadPacket(Short)) << "a packet after the Close";
  raw.Session->RemoveOnEmptyCallback(&empty);
  raw.Session.reset();
  EXPECT_TRUE(raw.Peer.ExpectEndOfStream());
  EXPECT_EQ(*raw.Outstanding, 0);
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
}

// A sender blocked on a peer that reads nothing does not hold Close up; the
// send fails and a reader of another channel wakes.
TEST(SessionClose, CloseDoesNotWaitForASenderStuckOnADeadPeer) {
  RawSession raw;
  ASSERT_TRUE(raw.Session);
  Network::StreamSocket* sending = raw.AcceptFromPeer(5, 1);
  Network::StreamSocket* reading = raw.AcceptFromPeer(6, 2);
  ASSERT_TRUE(sending && reading);
  const std::string chunk(1 << 20, 's');
  BackgroundCall<bool> sender(
      [&] {
        while (SendText(*sending, chunk)) {
        }
        return false;
      },
      [&] { raw.Peer.Close(); });
  BackgroundCall<std::string> reader([&] { return NetworkTesting::ReceiveString(*reading, 1); },
                                     [&] { reading->Interrupt(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(sender.StillRunning());
  BackgroundCall<bool> closing(
      [&] {
        raw.Session->Close();
        return true;
      },
      [&] { raw.Peer.Close(); });
  EXPECT_EQ(closing.Finish(), true);
  EXPECT_EQ(sender.Finish(), false);
  EXPECT_EQ(reader.Finish(), "");
}

// How the session went away before the operation.
enum class Ending { OwnClose, PeerClose, EndOfStream };

const char* NameOf(Ending ending) {
  switch (ending) {
    case Ending::OwnClose:
      return "our Close";
    case Ending::PeerClose:
      return "the peer's Close";
    case Ending::EndOfStream:
      return "the end of the stream";
  }
  return "";
}

// Ends the session and waits until it noticed.
void EndSession(RawSession& raw, Ending ending) {
  switch (ending) {
    case Ending::OwnClose:
      raw.Session->Close();
      EXPECT_TRUE(raw.Peer.ExpectPacket(ClosePacket));
      return;
    case Ending::PeerClose:
      ASSERT_TRUE(raw.Peer.Send(ClosePacket));
      EXPECT_TRUE(raw.Peer.ExpectEndOfStream());
      return;
    case Ending::EndOfStream:
      raw.Peer.ShutdownWrite();
      EXPECT_TRUE(raw.Peer.ExpectEndOfStream());
      return;
  }
}

// Runs check once for each way a session can end, on a new session over a
// raw peer with an on-empty callback registered.
void ForEachEnding(const std::function<void(Ending, RawSession&, EmptyCounter&)>& check) {
  for (const Ending ending : {Ending::OwnClose, Ending::PeerClose, Ending::EndOfStream}) {
    SCOPED_TRACE(NameOf(ending));
    RawSession raw;
    ASSERT_TRUE(raw.Session);
    EmptyCounter empty;
    raw.Session->AddOnEmptyCallback(&empty);
    check(ending, raw, empty);
    raw.Session->RemoveOnEmptyCallback(&empty);
  }
}

TEST(SessionOpen, AClosedSessionOpensNothingAndSendsNothing) {
  ForEachEnding([](Ending ending, RawSession& raw, EmptyCounter&) {
    EndSession(raw, ending);
    EXPECT_EQ(raw.Session->OpenChannel("x", 1, false), nullptr);
    EXPECT_EQ(raw.Session->OpenChannel("x", 1, true), nullptr);
    EXPECT_FALSE(raw.Peer.ReadPacket(Short)) << "a packet after the end";
  });
}

// A waiting OpenChannel returns null when the session ends before the
// peer's reply, and leaves no channel behind.
TEST(SessionOpen, AWaitingOpenFailsWhenTheSessionEndsBeforeTheReply) {
  ForEachEnding([](Ending ending, RawSession& raw, EmptyCounter& empty) {
    BackgroundCall<bool> opening([&] { return raw.Session->OpenChannel("hi", 2, true) != nullptr; },
                                 [&] { raw.Session->Close(); });
    EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("02 00 06 00 00 00 01 00 00 00 68 69")));
    std::this_thread::sleep_for(Short);
    EXPECT_TRUE(opening.StillRunning());
    EndSession(raw, ending);
    EXPECT_EQ(opening.Finish(), false);
    EXPECT_TRUE(empty.WaitFor(1));
    EXPECT_EQ(*raw.Outstanding, 0);
  });
}

// A keep-alive while another thread is inside a send would have to wait for
// the send mutex; it reports success without sending instead.
TEST(SessionKeepAlive, AKeepAliveDuringASendSendsNothing) {
  RawSession raw;
  ASSERT_TRUE(raw.Session);
  Network::StreamSocket* channel = raw.AcceptFromPeer(5, 1);
  ASSERT_NE(channel, nullptr);
  constexpr size_t Size = 4 << 20;  // far more than the socketpair buffers
  const std::string big(Size, 'b');
  BackgroundCall<bool> sender([&] { return SendText(*channel, big); },
                              [&] { raw.Session->Close(); });
  // 4 MiB + 4: 06 00 04 00 40 00, then our id.
  EXPECT_EQ(raw.Peer.ReadBytes(10), FromHex("06 00 04 00 40 00 01 00 00 00"));
  std::this_thread::sleep_for(Short);
  ASSERT_TRUE(sender.StillRunning());
  BackgroundCall<bool> keepAlive([&] { return raw.Session->SendKeepAlive(); },
                                 [&] { raw.Session->Close(); });
  EXPECT_EQ(keepAlive.Finish(), true);
  EXPECT_TRUE(sender.StillRunning());
  const std::optional<Bytes> rest = raw.Peer.ReadBytes(Size);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(rest->begin(), rest->end()), big);
  EXPECT_EQ(sender.Finish(), true);
  // The next packet is this keep-alive: the first one sent nothing.
  EXPECT_TRUE(raw.Session->SendKeepAlive());
  EXPECT_TRUE(raw.Peer.ExpectPacket(KeepAlivePacket));
}

// Close from the listener, on the receive thread itself, must not wait for
// that thread.
TEST(SessionClose, CloseOnTheReceiveThreadDoesNotWaitForItself) {
  Testing::Gate closed;
  auto raw = std::make_unique<RawSession>();
  ASSERT_TRUE(raw->Session);
  raw->Listener.OnOpen = [&](Network::Session& session) {
    session.Close();
    closed.Open();
  };
  ASSERT_TRUE(raw->Peer.Send(FromHex("02 00 04 00 00 00 05 00 00 00")));
  EXPECT_TRUE(raw->Peer.ExpectPacket(FromHex("03 00 08 00 00 00 01 00 00 00 05 00 00 00")));
  EXPECT_TRUE(raw->Peer.ExpectPacket(ClosePacket));
  if (!closed.WaitOpen()) {
    ADD_FAILURE() << "Close on the receive thread did not return";
    raw.release();  // its receive thread waits for itself: it can never be joined
    return;
  }
  NetworkTesting::ChannelLog::Opened* opened = raw->Listener.WaitFor(0);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(ReceiveToEndBounded(*opened->Channel), "");
  raw->Session->Close();
  EXPECT_FALSE(raw->Peer.ReadPacket(Short)) << "a packet after the Close";
}

// The owner's reference is not what keeps a session: it lives while its
// receive thread runs and ends with the stream.
TEST(SessionClose, DroppingTheOwnersReferenceDoesNotCloseTheSession) {
  RawSession raw;
  ASSERT_TRUE(raw.Session);
  std::weak_ptr<Network::Session> watched = raw.Session;
  raw.Session.reset();
  ASSERT_TRUE(raw.Peer.Send(FromHex("02 00 04 00 00 00 05 00 00 00")));
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("03 00 08 00 00 00 01 00 00 00 05 00 00 00")));
  ASSERT_NE(raw.Listener.WaitFor(0), nullptr);
  raw.Listener.Clear();
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("05 00 04 00 00 00 01 00 00 00")));
  ASSERT_TRUE(raw.Peer.Send(ClosePacket));
  EXPECT_TRUE(raw.Peer.ExpectEndOfStream());
  const auto deadline = std::chrono::steady_clock::now() + NetworkTesting::Bound;
  while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watched.expired());
}

// A session that never had a channel is empty when it ends.
TEST(SessionOnEmpty, ASessionThatNeverHadAChannelIsEmptyWhenItEnds) {
  ForEachEnding([](Ending ending, RawSession& raw, EmptyCounter& empty) {
    EXPECT_EQ(empty.Count(), 0);
    EndSession(raw, ending);
    EXPECT_TRUE(empty.WaitFor(1));
    raw.Session->Close();
    EXPECT_EQ(empty.Count(), 1);
  });
}

// Every time the last channel goes, by our release or the peer's, each
// callback runs in the order added; a removed callback runs no more.
TEST(SessionOnEmpty, CallbacksRunEachTimeTheLastChannelGoes) {
  RawSession raw;
  ASSERT_TRUE(raw.Session);
  NetworkTesting::CallJournal journal;
  EmptyCounter first("first", &journal);
  EmptyCounter second("second", &journal);
  raw.Session->AddOnEmptyCallback(&first);
  raw.Session->AddOnEmptyCallback(&second);

  // Our release of the only channel.
  ASSERT_NE(raw.AcceptFromPeer(5, 1), nullptr);
  raw.Listener.Clear();
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("05 00 04 00 00 00 01 00 00 00")));
  EXPECT_TRUE(second.WaitFor(1));
  EXPECT_EQ(journal.Read(), (std::vector<std::string>{"first", "second"}));

  // The peer releases one of two channels: not empty yet. Its data on the
  // other one come after that release has been handled.
  Network::StreamSocket* released = raw.AcceptFromPeer(6, 2);
  Network::StreamSocket* kept = raw.AcceptFromPeer(7, 3);
  ASSERT_TRUE(released && kept);
  ASSERT_TRUE(
      raw.Peer.Send(FromHex("05 00 04 00 00 00 06 00 00 00  "
                            "06 00 05 00 00 00 07 00 00 00 73")));
  EXPECT_EQ(ReceiveBounded(*kept, 1), "s");
  EXPECT_EQ(first.Count(), 1);
  // Then it releases the last one.
  ASSERT_TRUE(raw.Peer.Send(FromHex("05 00 04 00 00 00 07 00 00 00")));
  EXPECT_TRUE(second.WaitFor(2));
  EXPECT_EQ(journal.Read(), (std::vector<std::string>{"first", "second", "first", "second"}));
  raw.Listener.Clear();

  raw.Session->RemoveOnEmptyCallback(&second);
  std::unique_ptr<Network::StreamSocket> ours = raw.Session->OpenChannel("", 0, false);
  ASSERT_NE(ours, nullptr);
  EXPECT_TRUE(raw.Peer.ExpectPacket(FromHex("02 00 04 00 00 00 04 00 00 00")));
  ours.reset();
  EXPECT_TRUE(first.WaitFor(3));
  EXPECT_EQ(second.Count(), 2);
  raw.Session->RemoveOnEmptyCallback(&first);
  EXPECT_EQ(journal.Read(),
            (std::vector<std::string>{"first", "second", "first", "second", "first"}));
}

}  // namespace
