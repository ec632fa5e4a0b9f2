/*
 * Feeds hand-built byte records to DeserializeSocket and checks which socket comes out, who ends
 * up owning the descriptor and whether any descriptor leaks. A test gets a connected descriptor
 * pair, puts one end in a holder, runs a record through Deserialize and inspects the Outcome, then
 * often sends bytes both ways through the new socket. Ownership is the shared thread: a failure
 * before a socket exists leaves the holder valid, while building one empties it. Where open
 * descriptors are counted, the first count comes before the pair is made and the second after an
 * inner block has destroyed everything.
 */
#include "network/ssl/socket_handover.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "network/interruptible_socket.h"
#include "network/pipe.h"
#include "network/socket_descriptor.h"
#include "network/ssl/error_codes.h"
#include "tls_socket_record.h"
#include "testing/byte_pieces.h"
#include "testing/freed_bytes_watch.h"
#include "testing/tls_test_support.h"
#include "testing/pipe_test_support.h"
#include "testing/socket_test_support.h"
#include "testing/trace_text_log.h"

namespace Network {
namespace {

using NetworkTesting::OpenDescriptorCount;
using Testing::Bytes;
using Testing::Cat;
using Testing::Hex;

// A received descriptor in its holder, with the raw peer of its stream.
struct Received {
  // Passed by reference to DeserializeSocket, so the tests read its validity afterwards to learn
  // whether a socket took the descriptor.
  std::unique_ptr<SocketDescriptor> Holder;
  NetworkTesting::Descriptor Peer;
};

// Release gives up the raw descriptor to the new holder, leaving one owner for it; the peer end
// stays with its own Descriptor and closes separately.
Received ReceivedSocketPair() {
  NetworkTesting::ConnectedPair pair =
      NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
  return {CreateSocketDescriptor(pair.Ours.Release()), std::move(pair.Peer)};
}

// The outcome of reading one record, from a heap block of exactly its size
// so that a read past it is caught by the address sanitizer.
struct Outcome {
  std::unique_ptr<StreamSocket> Socket;
  // Stays empty when nothing was thrown. That is how an unknown tag, which gives a null Socket
  // without an error, is told apart from a failed record.
  Common::Error Thrown;
  // Bytes of the record consumed, measured by how far the read position moved.
  size_t Taken = 0;
};

// Turns a thrown Common::Error into data so that one call can be checked for socket, error and
// position together. Other exception types pass through and fail the test. The holder is the
// caller's own, so its state after the call remains visible.
Outcome Deserialize(const Bytes& record, std::unique_ptr<SocketDescriptor>& holder) {
  auto copy = std::make_unique<uint8_t[]>(record.size());
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!record.empty()) {
    std::memcpy(copy.get(), record.data(), record.size());
  }
  Outcome outcome;
  const uint8_t* position = copy.get();
  try {
    outcome.Socket = DeserializeSocket(position, copy.get() + record.size(), holder, {});
  } catch (const Common::Error& error) {
    outcome.Thrown = error;
  }
  // Computed after the try block, so it is set on both the success and the error path, and while
  // the copy that position points into is still alive.
  outcome.Taken = static_cast<size_t>(position - copy.get());
  return outcome;
}

// The socket moves bytes both ways with the peer of its descriptor.
void ExpectCarriesData(StreamSocket& socket, int peer, const std::string& context) {
  // The four bytes fit in the socket's buffer, so sending and then receiving on one thread does
  // not block. A failed ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(socket.Send("ping", 4, nullptr, 0, nullptr, 0)) << context;
  EXPECT_EQ(NetworkTesting::ReceiveAll(peer, 4), "ping") << context;
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "pong", 4)) << context;
  char buffer[4] = {};
  // The peer has already sent "pong" by now, so this read has data waiting.
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer, nullptr, 0, false), 4u) << context;
  EXPECT_EQ(std::string(buffer, 4), "pong") << context;
}

// A TLS body after the tag with role 0 and every field empty, up to the
// record underneath.
const Bytes EmptyTlsHead = Cat({{0x00, 0x00, 0x00, 0x00}, {0x00}, {0x01},
                                {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00},
                                {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}});

// Adds the tag and the 22-byte head in front of the inner record, so TlsAround({0x02}) is 1 + 22 +
// 1 = 24 bytes. Calls can be nested to stack TLS records.
Bytes TlsAround(const Bytes& inner) { return Cat({{0x01}, EmptyTlsHead, inner}); }

// The code and text are the same for each malformed record, so tests that care where the read
// failed also compare the function name in the error's node.
void ExpectDeserializationFailed(const Outcome& outcome, const std::string& context) {
  EXPECT_EQ(outcome.Socket, nullptr) << context;
  EXPECT_EQ(outcome.Thrown.GetCode(), ErrorSslGeneral) << context;
  EXPECT_EQ(outcome.Thrown.GetText(), u"Deserialization has failed.") << context;
}

TEST(DeserializeSocket, EachTagGivesItsSocketOverTheDescriptor) {
  const struct {
    Bytes Record;
    // For the 0x03 rows this is the type of the final socket, not of the inner one: {0x03, 0x04}
    // traces a PipeSocket being built but yields a Tcp socket.
    std::optional<SocketType> Type;  // none: no socket, no error
    const char16_t* Traced;
  } cases[] = {
      {{0x00}, SocketType::Tcp, u"Deserializing Interruptable socket instead of TCP socket"},
      {{0x02}, SocketType::Tcp, u"Deserializing Interruptable socket"},
      {{0x04}, SocketType::Pipe, u"Deserializing PipeSocket"},
      {{0x03, 0x02}, SocketType::Tcp, u"Deserializing Interruptable socket"},
      {{0x03, 0x04}, SocketType::Tcp, u"Deserializing PipeSocket"},
      {{0x03, 0x03, 0x03, 0x03, 0x02}, SocketType::Tcp, u"Deserializing Interruptable socket"},
      {{0x05}, std::nullopt, nullptr},
      {{0xFF, 0x02}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const std::string context = Hex(c.Record);
    const size_t openBefore = OpenDescriptorCount();
    {
      NetworkTesting::TraceTextLog traces;
      Received received = ReceivedSocketPair();
      Outcome outcome = Deserialize(c.Record, received.Holder);
      EXPECT_TRUE(outcome.Thrown.IsEmpty()) << context;
      if (!c.Type) {
        EXPECT_EQ(outcome.Socket, nullptr) << context;
        // Only the tag is consumed: for {0xFF, 0x02} the position stops at 1 and the 0x02 is left
        // unread.
        EXPECT_EQ(outcome.Taken, 1u) << context;
        EXPECT_TRUE(received.Holder->IsValid()) << "the caller keeps it: " << context;
        EXPECT_TRUE(traces.Take().empty()) << context;
        // Rows without a type stop here, so their null Traced never reaches the text comparison
        // below.
        continue;
      }
      ASSERT_NE(outcome.Socket, nullptr) << context;
      EXPECT_EQ(outcome.Socket->GetType(), *c.Type) << context;
      EXPECT_EQ(outcome.Taken, c.Record.size()) << context;
      EXPECT_FALSE(received.Holder->IsValid()) << "the socket took it: " << context;
      ExpectCarriesData(*outcome.Socket, received.Peer.Get(), context);
      // Other texts may be logged as well, so one entry matching in value, level, facility and
      // code is enough.
      bool traced = false;
      for (const auto& text : traces.Take()) {
        traced = traced || (text.Value == c.Traced && text.Level == 1 && text.Facility == 3 &&
                            text.Code == 0);
      }
      EXPECT_TRUE(traced) << context;
    }
    EXPECT_EQ(OpenDescriptorCount(), openBefore) << context;
  }
}

TEST(DeserializeSocket, AnEmptyRecordFailsInTheFixedSizeRead) {
  Received received = ReceivedSocketPair();
  const Outcome outcome = Deserialize({}, received.Holder);
  ExpectDeserializationFailed(outcome, "empty");
  // Compares the characters, not the pointers. The tag is the first fixed-size value read, and
  // with zero bytes left that read is what throws.
  EXPECT_STREQ(outcome.Thrown.GetNode()->Function, "DeserializePOD");
  EXPECT_TRUE(received.Holder->IsValid());
}

// Failures before any socket is built: the descriptor stays in the holder
// and is closed once, by it.
TEST(DeserializeSocket, RecordsThatCannotBeRebuiltLeaveTheDescriptorInTheHolder) {
  // One wrapper more than the deepest accepted record in the test above, {0x03, 0x03, 0x03, 0x03,
  // 0x02}, so the two together pin the limit at four.
  const Bytes wrappedFive = {0x03, 0x03, 0x03, 0x03, 0x03, 0x02};
  // Has to fail with the same ordinary error as five wrappers; following each of the 100000 levels
  // by recursion could exhaust the stack instead. The rows after it show that both wrapping tags
  // share one limit: 0x03, TLS, 0x03, TLS, 0x03 also makes five.
  Bytes deep(100000, 0x03);
  deep.push_back(0x02);
  const struct {
    const char* Name;
    Bytes Record;
  } cases[] = {
      {"five wrappers", wrappedFive},
      {"100000 wrappers", deep},
      {"five wrappers of both tags",
       Cat({{0x03}, TlsAround(Cat({{0x03}, TlsAround({0x03, 0x02})}))})},
      {"five TLS records", TlsAround(TlsAround(TlsAround(TlsAround(TlsAround({0x02})))))},
      {"a wrapper of nothing", {0x03, 0x05}},
      {"a wrapper of an unknown tag", {0x03, 0x03, 0xFF}},
      {"TLS over nothing", TlsAround({0x05})},
      {"TLS over an empty record", TlsAround({})},
      {"TLS cut after the tag", {0x01}},
      {"TLS with a certificate beyond the rest",
       Cat({{0x01}, Bytes(EmptyTlsHead.begin(), EmptyTlsHead.begin() + 15),
            {0x05, 0x00, 0x00, 0x00, 0xC1, 0xC2}})},
  };
  for (const auto& c : cases) {
    const size_t openBefore = OpenDescriptorCount();
    {
      Received received = ReceivedSocketPair();
      const Outcome outcome = Deserialize(c.Record, received.Holder);
      ExpectDeserializationFailed(outcome, c.Name);
      EXPECT_TRUE(received.Holder->IsValid()) << c.Name;
    }
    EXPECT_EQ(OpenDescriptorCount(), openBefore) << c.Name;
  }
}

// Enough bytes follow for the length itself to be read, so the failure must come from comparing it
// with what remains. The node's function name separates this from the short fixed-size read that
// an empty record causes.
TEST(DeserializeSocket, ALengthBeyondTheRestFailsInTheLengthPrefixedRead) {
  Received received = ReceivedSocketPair();
  const Outcome outcome = Deserialize(
      Cat({{0x01}, Bytes(EmptyTlsHead.begin(), EmptyTlsHead.begin() + 11),
           {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}}),
      received.Holder);
  ExpectDeserializationFailed(outcome, "session length 0xFFFFFFFF");
  EXPECT_STREQ(outcome.Thrown.GetNode()->Function, "operator>>");
}

TEST(DeserializeSocket, EveryTruncationOfATlsRecordBeforeItsExtensionFails) {
  const Bytes record = Cat({TlsAround({0x02}), {0x02, 0x04, 0x00, 0x00, 0x00, 0x61, 0x00}});
  // Offset just past the inner 0x02: 1 + 22 + 1 = 24. The loop therefore tries sizes 0 to 23; 23
  // holds the tag and the whole head but nothing for the socket underneath. At 24 the inner record
  // is complete, so longer cuts are left out.
  const size_t extension = 1 + EmptyTlsHead.size() + 1;
  for (size_t size = 0; size < extension; ++size) {
    const size_t openBefore = OpenDescriptorCount();
    {
      Received received = ReceivedSocketPair();
      const Bytes cut(record.begin(), record.begin() + static_cast<ptrdiff_t>(size));
      const Outcome outcome = Deserialize(cut, received.Holder);
      ExpectDeserializationFailed(outcome, std::to_string(size));
      EXPECT_TRUE(received.Holder->IsValid()) << size;
    }
    EXPECT_EQ(OpenDescriptorCount(), openBefore) << size;
  }
}

// Once the socket underneath is built it owns the descriptor: a TLS socket
// that fails afterwards takes it down with it, and the holder stays empty.
TEST(DeserializeSocket, ATlsSocketThatFailsClosesTheDescriptorOnce) {
  const size_t openBefore = OpenDescriptorCount();
  {
    Received received = ReceivedSocketPair();
    received.Peer.Reset();  // no peer: the handshake cannot succeed
    // The role field is 1 here instead of 0, so the head is spliced in from its fifth byte, after
    // its own four role bytes.
    const Bytes record = Cat({{0x01, 0x01, 0x00, 0x00, 0x00}, Bytes(EmptyTlsHead.begin() + 4,
                                                                    EmptyTlsHead.end()),
                              {0x02}, {0x02, 0x04, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62, 0x00}});
    const Outcome outcome = Deserialize(record, received.Holder);
    EXPECT_EQ(outcome.Socket, nullptr);
    // Only the presence of an error is checked, since this failure comes after parsing and need
    // not carry the fixed deserialization text.
    EXPECT_FALSE(outcome.Thrown.IsEmpty());
    EXPECT_FALSE(received.Holder->IsValid());
  }
  EXPECT_EQ(OpenDescriptorCount(), openBefore);
}

// Two pipes over the ends of one socketpair, as the agent pipe connects the
// process that hands a socket over with this one.
struct AgentPipe {
  std::unique_ptr<Pipe> Sender;
  std::unique_ptr<Pipe> Receiver;
};

AgentPipe MakeAgentPipe() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    // Both pipes are null in this case, so callers must test them before use.
    return {};
  }
  return {CreatePipeFromDescriptor(fds[0]), CreatePipeFromDescriptor(fds[1])};
}

// Passes the holder's descriptor as a hand-over; the received copy in a
// holder of its own (the sender's copy goes with its holder).
std::unique_ptr<SocketDescriptor> PassDescriptor(AgentPipe& agent,
                                                 std::unique_ptr<SocketDescriptor> sent) {
  // The send lambda captures this local by reference, and the number is valid only while sent is
  // alive. Both hold because Finish is called before the function returns.
  const int descriptor = sent->Get();
  // Sending runs in the background while this thread receives, so neither side depends on the
  // other having finished first. The second lambda interrupts the sender, which gives a stuck send
  // a way to end.
  NetworkTesting::BackgroundCall<bool> send(
      [&] {
        return agent.Sender->SendObject(PipeObjectType::HandOverDescriptor, &descriptor,
                                        sizeof descriptor);
      },
      [&] { agent.Sender->Interrupt(); });
  int received = -1;
  const bool came = agent.Receiver->ReceiveObject(PipeObjectType::HandOverDescriptor, &received,
                                                  sizeof received);
  EXPECT_EQ(send.Finish(), std::optional<bool>(true));
  EXPECT_TRUE(came);
  return CreateSocketDescriptor(received);
}

TEST(DeserializeSocket, TcpAndPipeSocketsHandedOverThroughAPipeCarryData) {
  const struct {
    const char* Name;
    SocketType Type;
    uint8_t Tag;
  } cases[] = {{"TCP", SocketType::Tcp, 0x02}, {"pipe", SocketType::Pipe, 0x04}};
  for (const auto& c : cases) {
    const size_t openBefore = OpenDescriptorCount();
    {
      AgentPipe agent = MakeAgentPipe();
      ASSERT_TRUE(agent.Sender && agent.Receiver);
      std::unique_ptr<StreamSocket> original;
      NetworkTesting::Descriptor peer;
      if (c.Type == SocketType::Tcp) {
        NetworkTesting::ConnectedPair pair =
            NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::LoopbackTcp);
        ASSERT_NE(pair.Ours.Get(), -1);
        original = CreateInterruptibleSocket(pair.Ours.Release());
        peer = std::move(pair.Peer);
      } else {
        NetworkTesting::PipeSocketPair pair = NetworkTesting::MakePipeSocketPair();
        ASSERT_NE(pair.Stream, nullptr);
        original = std::move(pair.Stream);
        peer = std::move(pair.Peer);
      }
      std::vector<uint8_t> record;
      // Starts empty; Serialize puts the socket's descriptor in it, while the record gets only the
      // tag byte.
      std::unique_ptr<SocketDescriptor> sent = CreateSocketDescriptor(-1);
      original->Serialize(record, sent);
      // Destroying the original before the hand-over shows that the descriptor in sent no longer
      // depends on it.
      original.reset();
      EXPECT_EQ(Hex(record), Hex({c.Tag})) << c.Name;
      std::unique_ptr<SocketDescriptor> holder = PassDescriptor(agent, std::move(sent));
      ASSERT_TRUE(holder->IsValid()) << c.Name;
      Outcome outcome = Deserialize(record, holder);
      ASSERT_NE(outcome.Socket, nullptr) << c.Name;
      EXPECT_EQ(outcome.Socket->GetType(), c.Type) << c.Name;
      EXPECT_FALSE(holder->IsValid()) << c.Name;
      ExpectCarriesData(*outcome.Socket, peer.Get(), c.Name);
    }
    EXPECT_EQ(OpenDescriptorCount(), openBefore) << c.Name;
  }
}

// A wrapper around a TLS record rebuilds the TLS socket, runs its handshake
// and has it write its record, session and key included, only to take the
// descriptor out: those bytes must not go back to the heap as they were.
TEST(DeserializeSocket, AWrapperAroundTlsLeavesNoKeyInFreedMemory) {
  const Testing::TestCertificate certificate = TlsTesting::MakeRsaCertificate("server");
  const TlsSocketState serverState = TlsTesting::StateOf(TlsTesting::Server, 2, 0, &certificate);
  std::vector<uint8_t> tlsRecord;
  const uint8_t tcp[] = {0x02};
  WriteTlsRecord(serverState, tcp, tlsRecord);
  const Bytes record = Cat({{0x03}, Bytes(tlsRecord.begin(), tlsRecord.end())});
  // The watched piece is 32 bytes from the middle of the key; a 1200-byte key would give bytes 600
  // to 631. The assertion below makes sure that the range ends inside the key.
  const size_t keyMiddle = serverState.PrivateKey.size() / 2;
  ASSERT_GT(keyMiddle, 32u);
  std::vector<uint8_t> keyPiece(serverState.PrivateKey.data() + keyMiddle,
                                serverState.PrivateKey.data() + keyMiddle + 32);
  const size_t openBefore = OpenDescriptorCount();
  {
    Received received = ReceivedSocketPair();
    // Saved before Release passes ownership to the client's socket, because the shutdown lambda
    // below still needs the raw number.
    const int peerFd = received.Peer.Get();
    std::shared_ptr<SSLSocket> client =
        MakeTlsSocket(TlsTesting::StateOf(TlsTesting::Client, 0, 0),
                      CreateInterruptibleSocket(received.Peer.Release()), nullptr);
    // Deserialize runs the other side of the handshake on this thread, so the client has to
    // connect at the same time or each would wait for the other. The lambda holds its own
    // reference to the client and turns an error into false rather than letting it leave the
    // background call.
    NetworkTesting::BackgroundCall<bool> connecting(
        [client] {
          try {
            client->Connect();
            return true;
          } catch (const Common::Error&) {
            return false;
          }
        },
        [peerFd] { shutdown(peerFd, SHUT_RDWR); });
    TlsTesting::FreedBytesWatch watch(std::move(keyPiece));
    Outcome outcome = Deserialize(record, received.Holder);
    EXPECT_EQ(connecting.Finish(), true);
    ASSERT_NE(outcome.Socket, nullptr);
    // Tcp although a TLS handshake has just completed: the wrapper keeps only the descriptor of
    // the inner socket and builds a plain one over it.
    EXPECT_EQ(outcome.Socket->GetType(), SocketType::Tcp);
    EXPECT_FALSE(received.Holder->IsValid());
    EXPECT_EQ(watch.Found(), 0u);
  }
  EXPECT_EQ(OpenDescriptorCount(), openBefore);
}

}  // namespace
}  // namespace Network
