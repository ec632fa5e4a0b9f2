// Hand-over records byte by byte, as every socket kind writes them and as
// DeserializeSocket reads them over real descriptors, and the hand-over of a
// TLS socket whose rebuilt socket runs a new handshake with its peer.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "core/network/testing/socket_test_support.h"
#include "core/network/testing/trace_text_log.h"
#include "network/interruptible_socket.h"
#include "network/pipe.h"
#include "network/pipe_socket.h"
#include "network/socket_descriptor.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/socket_handover.h"
#include "openssl_ptr.h"
#include "ssl_socket.h"
#include "testing/byte_pieces.h"
#include "testing/thrown_code.h"
#include "testing/traced_errors.h"
#include "testing/tls_test_support.h"
#include "tls_socket_record.h"

namespace Network {
namespace {

using NetworkTesting::BackgroundCall;
using Testing::Bytes;
using Testing::Cat;
using Testing::Hex;
using TlsTesting::Client;
using TlsTesting::FakeCheck;
using TlsTesting::Server;
using TlsTesting::Side;
using TlsTesting::StateOf;

// Made on the first call and kept for the whole run, so separate calls to StateOf carry the same
// certificate and key. ExpectTlsHead relies on that when it compares a written record with a state
// built anew.
const Testing::TestCertificate& ServerRsa() {
  static const Testing::TestCertificate made = TlsTesting::MakeRsaCertificate("handover server");
  return made;
}

// A new object for each call, so the Calls() of one socket's check are not mixed with those of its
// peer or of an earlier case.
std::shared_ptr<FakeCheck> Accepting() { return std::make_shared<FakeCheck>(false, true); }

// Lowest byte first, the order in which the records hold their numbers: 0x01020304 becomes 04 03
// 02 01. The casts are needed because a braced list does not accept narrowing.
Bytes U32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}
// Inverse of U32. The top byte is widened to unsigned before its shift, since a byte of 0x80 or
// more moved up by 24 as an int would reach the sign bit. The offset is not checked here: the
// caller has to know that four bytes follow it.
uint32_t U32At(const Bytes& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}
// Parentheses pick the constructor taking a count and a value; braces would make a list of two
// bytes instead.
Bytes Repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }
// Copies the key out so that Cat and Hex can take it. The copy is an ordinary vector without the
// wiping of SecretBytes, meant for the keys made by these tests.
Bytes BytesOf(const SecretBytes& secret) { return Bytes(secret.data(), secret.data() + secret.size()); }

// Every text and every error traced while it lives, at every level.
class Traces {
 public:
  // Texts taken from the log are kept in Seen, so a text that one call passes over can still be
  // found by a later one. Facility 3 and code 0 are what TraceReading passes along with its texts.
  bool HasText(uint32_t level, const std::u16string& value) {
    for (const auto& text : Texts.Take()) {
      Seen.push_back(text);
    }
    for (const auto& text : Seen) {
      if (text.Level == level && text.Facility == 3 && text.Code == 0 && text.Value == value) {
        return true;
      }
    }
    return false;
  }
  // Whether "Unable to deserialize stream socket extension data" was
  // traced at level 1, and the text of its reason.
  std::optional<std::u16string> ExtensionFailure() {
    // The first match decides. Unlike the texts, the errors taken here are not kept, so a test
    // should ask once and hold on to the answer, as the extension test does with its local
    // variable.
    for (const auto& [level, error] : Errors.TakeErrors()) {
      if (level == 1 && error.GetCode() == ErrorSslGeneral &&
          error.GetText() == u"Unable to deserialize stream socket extension data") {
        return error.GetReason().GetText();
      }
    }
    return std::nullopt;
  }

 private:
  NetworkTesting::TraceTextLog Texts;
  Testing::TracedErrors Errors;
  // What HasText has taken so far, in the order it was traced.
  std::vector<NetworkTesting::TraceTextLog::Text> Seen;
};

// ---------------------------------------------------------------------------
// Writing.

TEST(HandOverContract, PlainSocketsWriteTheirTagAndGiveUpTheDescriptor) {
  // A plain socket's record is its tag alone. The descriptor is not part of the bytes and travels
  // separately, in the holder.
  const struct {
    const char* Name;
    bool Pipe;
    Bytes Record;
  } cases[] = {{"TCP", false, {0x02}}, {"pipe", true, {0x04}}};
  for (const auto& c : cases) {
    NetworkTesting::ConnectedPair pair =
        NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
    // Noted before Release, because afterwards the pair no longer knows the number that the holder
    // must end up with.
    const int fd = pair.Ours.Get();
    std::unique_ptr<StreamSocket> socket =
        c.Pipe ? CreatePipeSocket(CreatePipeFromDescriptor(pair.Ours.Release()))
               : CreateInterruptibleSocket(pair.Ours.Release());
    // Starts with two foreign bytes that the expected record lacks: Serialize has to replace the
    // contents of the buffer, not append to them.
    Bytes out{0xEE, 0xEE};
    // A holder that exists but holds -1. Other tests here pass a null pointer instead, and
    // Serialize has to leave a valid holder behind in both cases.
    std::unique_ptr<SocketDescriptor> holder = CreateSocketDescriptor(-1);
    socket->Serialize(out, holder);
    EXPECT_EQ(Hex(out), Hex(c.Record)) << c.Name;
    ASSERT_TRUE(holder && holder->IsValid()) << c.Name;
    EXPECT_EQ(holder->Get(), fd) << c.Name;
    // The socket no longer closes it: the stream stays open until the
    // holder goes.
    socket.reset();
    // The bytes are read from the bare descriptor after its former socket is gone, which works
    // only if destroying that socket left the connection open.
    EXPECT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), "x", 1)) << c.Name;
    EXPECT_EQ(NetworkTesting::ReceiveAll(holder->Get(), 1), "x") << c.Name;
  }
}

TEST(HandOverContract, TlsRecordsWrittenFieldByField) {
  // Takes plain byte lists and wraps the session and the key into SecretBytes. Those cannot be
  // copied, so a state made here is moved into its table row, not shared between rows.
  const auto state = [](uint16_t role, uint32_t certificatePolicy, uint32_t cipherPolicy,
                        Bytes session, Bytes certificate, Bytes key, String path) {
    TlsSocketState made;
    made.Role = role;
    made.CertificatePolicy = certificatePolicy;
    made.CipherPolicy = cipherPolicy;
    made.Session = SecretBytes(session.data(), session.size());
    made.Certificate = certificate;
    made.PrivateKey = SecretBytes(key.data(), key.size());
    made.CertificatePath = path;
    return made;
  };
  // The layout the rows spell out: tag 1, role in four bytes, certificate policy in one, a byte 1,
  // cipher policy in four, then session, certificate and key, each behind a four-byte length. The
  // record underneath follows, and last the extension: tag 2, the path's length in bytes and its
  // UTF-16 units, low byte first. The path "ab" thus has length 4 and the bytes 61 00 62 00.
  const struct {
    const char* Name;
    TlsSocketState State;
    // The finished record of the socket underneath, copied as it stands between the key and the
    // extension. One row uses two bytes, 03 02, to show that its length is not taken to be 1.
    Bytes Inner;
    // The 16-bit role is widened as a signed number: 0xFFFF is written as FF FF FF FF and 0x8000
    // as 00 80 FF FF, while 7 stays 07 00 00 00. ReadTls keeps the low half, so the role comes
    // back unchanged. The certificate policy has a single byte, so 0x0102 is written as 02.
    Bytes Record;
  } cases[] = {
      {"empty client over TCP", state(0, 0, 0, {}, {}, {}, u""), {0x02},
       Cat({{0x01}, {0x00, 0x00, 0x00, 0x00}, {0x00}, {0x01}, {0x00, 0x00, 0x00, 0x00},
            {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}, {0x02},
            {0x02, 0x00, 0x00, 0x00, 0x00}})},
      {"server with everything over a pipe",
       state(1, 3, 2, {0x30, 0x31}, {0xC0, 0xC1, 0xC2}, {0x06, 0x00, 0x00, 0x00, 0x99}, u"ab"),
       {0x04},
       Cat({{0x01}, {0x01, 0x00, 0x00, 0x00}, {0x03}, {0x01}, {0x02, 0x00, 0x00, 0x00},
            {0x02, 0x00, 0x00, 0x00, 0x30, 0x31}, {0x03, 0x00, 0x00, 0x00, 0xC0, 0xC1, 0xC2},
            {0x05, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x99}, {0x04},
            {0x02, 0x04, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62, 0x00}})},
      {"role widened with its sign", state(0xFFFF, 2, 1, {}, {}, {}, u""), {0x02},
       Cat({{0x01}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x02}, {0x01}, {0x01, 0x00, 0x00, 0x00},
            U32(0), U32(0), U32(0), {0x02}, {0x02}, U32(0)})},
      {"the top bit of the role", state(0x8000, 1, 3, {}, {}, {}, u""), {0x02},
       Cat({{0x01}, {0x00, 0x80, 0xFF, 0xFF}, {0x01}, {0x01}, {0x03, 0x00, 0x00, 0x00},
            U32(0), U32(0), U32(0), {0x02}, {0x02}, U32(0)})},
      {"a positive role other than 1", state(7, 0, 0, {}, {}, {}, u""), {0x02},
       Cat({{0x01}, {0x07, 0x00, 0x00, 0x00}, {0x00}, {0x01}, U32(0), U32(0), U32(0), U32(0),
            {0x02}, {0x02}, U32(0)})},
      {"the certificate policy's low byte", state(1, 0x0102, 0, {}, {}, {}, u""), {0x02},
       Cat({{0x01}, U32(1), {0x02}, {0x01}, U32(0), U32(0), U32(0), U32(0), {0x02}, {0x02},
            U32(0)})},
      {"path units beyond ASCII, inner record of several bytes",
       state(0, 0, 0, {}, {}, {}, u"\u00E9\u4E2D"), {0x03, 0x02},
       Cat({{0x01}, U32(0), {0x00}, {0x01}, U32(0), U32(0), U32(0), U32(0), {0x03, 0x02},
            {0x02, 0x04, 0x00, 0x00, 0x00, 0xE9, 0x00, 0x2D, 0x4E}})},
  };
  for (const auto& c : cases) {
    // Filled beforehand for the same reason as with plain sockets: the three bytes must be gone
    // from the result.
    Bytes out{0xEE, 0xEE, 0xEE};
    WriteTlsRecord(c.State, c.Inner, out);
    EXPECT_EQ(Hex(out), Hex(c.Record)) << c.Name;
  }
}

// ---------------------------------------------------------------------------
// Reading plain records.

// The record in a heap block of exactly its size, so that the address
// sanitizer sees a read past it.
struct ExactRecord {
  // For an empty record Size stays 0, so position and end are equal and the first read has to
  // fail. The copy is skipped then, since the data pointer of an empty vector may be null and
  // memcpy must not be given one.
  explicit ExactRecord(const Bytes& bytes)
      : Size(bytes.size()), Data(std::make_unique<uint8_t[]>(bytes.size() + (bytes.empty() ? 1 : 0))) {
    if (!bytes.empty()) {
      std::memcpy(Data.get(), bytes.data(), bytes.size());
    }
  }
  size_t Size;
  std::unique_ptr<uint8_t[]> Data;
};

// The outcome of one read. Either Socket or Error is set, or neither: a tag that DeserializeSocket
// does not know yields a null socket without an error.
struct Rebuilt {
  std::unique_ptr<StreamSocket> Socket;
  std::optional<Common::Error> Error;
  // How many bytes DeserializeSocket took.
  size_t Read = 0;
  // Still has the descriptor if no socket took it, so a test can tell from it who owns the
  // connection.
  std::unique_ptr<SocketDescriptor> Holder;
};

// Takes over fd: from here on it belongs to the holder or to the rebuilt socket, and the caller
// must not close it. Errors of other types than Common::Error are not caught and fail the test
// that called.
Rebuilt Rebuild(const Bytes& record, int fd, std::shared_ptr<CheckCertificateCallback> check = {}) {
  ExactRecord exact(record);
  Rebuilt rebuilt;
  rebuilt.Holder = CreateSocketDescriptor(fd);
  const uint8_t* position = exact.Data.get();
  try {
    rebuilt.Socket =
        DeserializeSocket(position, exact.Data.get() + exact.Size, rebuilt.Holder, std::move(check));
  } catch (const Common::Error& error) {
    rebuilt.Error = error;
  }
  // DeserializeSocket takes position by reference, so it shows how far the reader came even when
  // an error was thrown. A count is kept instead of the pointer, because the block it points into
  // is freed on return.
  rebuilt.Read = static_cast<size_t>(position - exact.Data.get());
  return rebuilt;
}

// The socket carries bytes both ways over the descriptor's connection.
void ExpectCarries(StreamSocket& socket, int peer, const std::string& label) {
  // The peer is a bare descriptor that reads and writes plain bytes, so this suits TCP and pipe
  // sockets; TLS sockets go through ExpectTlsConnection. A failed ASSERT leaves just this helper,
  // not the test that called it.
  ASSERT_TRUE(socket.Send("to peer", 7, nullptr, 0, nullptr, 0)) << label;
  EXPECT_EQ(NetworkTesting::ReceiveAll(peer, 7), "to peer") << label;
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "back", 4)) << label;
  char back[4] = {};
  EXPECT_EQ(socket.Receive(back, 4, nullptr, 0, false), 4u) << label;
  EXPECT_EQ(std::string(back, 4), "back") << label;
}

TEST(HandOverContract, EachPlainTagGivesItsSocketOverTheDescriptor) {
  const struct {
    const char* Name;
    // Four wrappers are the most that pass. The first 03 is read at level 0 and the fourth at
    // level 3, which is still below MaxWrapperLevels, so the 02 after it is read at level 4 and
    // needs no further nesting.
    Bytes Record;
    SocketType Type;
  } cases[] = {
      {"TCP from older writers", {0x00}, SocketType::Tcp},
      {"TCP", {0x02}, SocketType::Tcp},
      {"pipe", {0x04}, SocketType::Pipe},
      {"wrapper around TCP", {0x03, 0x02}, SocketType::Tcp},
      {"wrapper around older TCP", {0x03, 0x00}, SocketType::Tcp},
      // A wrapper always rebuilds as TCP over what its inner socket gave up.
      {"wrapper around a pipe", {0x03, 0x04}, SocketType::Tcp},
      {"three wrappers", {0x03, 0x03, 0x03, 0x02}, SocketType::Tcp},
      {"four wrappers", {0x03, 0x03, 0x03, 0x03, 0x02}, SocketType::Tcp},
  };
  for (const auto& c : cases) {
    NetworkTesting::ConnectedPair pair =
        NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
    // Bytes after the record are not read.
    Rebuilt rebuilt = Rebuild(Cat({c.Record, {0x99, 0x98}}), pair.Ours.Release());
    // The message after << is evaluated when the assertion fails, which is when Error has a value,
    // so reading the code there is sound.
    ASSERT_FALSE(rebuilt.Error) << c.Name << ": " << std::hex << rebuilt.Error->GetCode();
    ASSERT_TRUE(rebuilt.Socket) << c.Name;
    // The two bytes added behind the record must be left for whoever reads on from position.
    EXPECT_EQ(rebuilt.Read, c.Record.size()) << c.Name;
    EXPECT_EQ(rebuilt.Socket->GetType(), c.Type) << c.Name;
    // With wrappers the descriptor changes hands several times: the innermost socket takes it from
    // the holder, then each ReadWrapper has its inner socket serialize it into a fresh holder and
    // builds a new TCP socket over that. The caller's holder stays empty throughout.
    EXPECT_FALSE(rebuilt.Holder->IsValid()) << c.Name;
    ExpectCarries(*rebuilt.Socket, pair.Peer.Get(), c.Name);
  }
}

TEST(HandOverContract, ATagAboveFourGivesNothingWithoutError) {
  // These tags end in the default branch of ReadRecord. At the top level that is a null result;
  // the same tag inside a wrapper or a TLS record is an error, as the next test shows.
  for (const uint8_t tag : {0x05, 0x06, 0x80, 0xFF}) {
    NetworkTesting::ConnectedPair pair =
        NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
    const int fd = pair.Ours.Release();
    Rebuilt rebuilt = Rebuild({tag, 0x02}, fd);
    // int{tag} prints the number; a uint8_t sent to the stream would come out as a character.
    EXPECT_FALSE(rebuilt.Error) << int{tag};
    EXPECT_FALSE(rebuilt.Socket) << int{tag};
    // The tag alone is consumed. The 02 behind it would be a valid TCP record, and it must not be
    // tried in its place.
    EXPECT_EQ(rebuilt.Read, 1u) << int{tag};
    EXPECT_EQ(rebuilt.Holder->Get(), fd) << int{tag};
  }
}

// Checks that a read ended in the general error and without a socket. With a function name it also
// checks the text and the name recorded in the error's node, which shows which read gave up; with
// null, the code alone has to match.
void ExpectDeserializationFailed(const Rebuilt& rebuilt, const char* function,
                                 const std::string& label) {
  ASSERT_TRUE(rebuilt.Error) << label;
  EXPECT_FALSE(rebuilt.Socket) << label;
  EXPECT_EQ(rebuilt.Error->GetCode(), ErrorSslGeneral) << label;
  if (function) {
    EXPECT_EQ(rebuilt.Error->GetText(), u"Deserialization has failed.") << label;
    EXPECT_STREQ(rebuilt.Error->GetNode()->Function, function) << label;
  }
}

TEST(HandOverContract, PlainRecordsThatCannotBeRebuiltLeaveTheDescriptorToTheHolder) {
  const struct {
    const char* Name;
    // With five wrappers the fifth 03 is read at level 4, and ReadWrappedRecord throws before it
    // looks at the 02. The hundred thousand wrappers stop at the same place, so the depth of the
    // calls does not follow the length of the record. A TLS record behind four wrappers is also
    // read at level 4: its own head is accepted, and the record underneath is refused.
    Bytes Record;
    const char* Function;  // null: the text is not the reader's
  } cases[] = {
      {"no bytes", {}, "DeserializePOD"},
      {"a wrapper without its record", {0x03}, "DeserializePOD"},
      {"a wrapper around nothing", {0x03, 0x05}, nullptr},
      {"wrappers around nothing", {0x03, 0x03, 0xFF}, nullptr},
      {"five wrappers", Cat({Repeat(0x03, 5), {0x02}}), nullptr},
      {"a hundred thousand wrappers", Cat({Repeat(0x03, 100000), {0x02}}), nullptr},
      {"a TLS record around nothing",
       Cat({{0x01}, U32(0), {0x00}, {0x01}, U32(1), U32(0), U32(0), U32(0), {0x05},
            {0x02}, U32(0)}),
       nullptr},
      {"TLS records nested too deep",
       Cat({Repeat(0x03, 4),
            {0x01}, U32(0), {0x00}, {0x01}, U32(1), U32(0), U32(0), U32(0), {0x02},
            {0x02}, U32(0)}),
       nullptr},
  };
  for (const auto& c : cases) {
    NetworkTesting::ConnectedPair pair =
        NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
    const int fd = pair.Ours.Release();
    Rebuilt rebuilt = Rebuild(c.Record, fd);
    ExpectDeserializationFailed(rebuilt, c.Function, c.Name);
    ASSERT_TRUE(rebuilt.Holder) << c.Name;
    // No plain socket was built in these cases, so the descriptor must still be where the caller
    // put it, under the same number.
    EXPECT_EQ(rebuilt.Holder->Get(), fd) << c.Name;
    EXPECT_LE(rebuilt.Read, c.Record.size()) << c.Name;
  }
}

// ---------------------------------------------------------------------------
// Reading TLS records.

// A TLS record's head (after the role) field by field: which read a cut
// inside each field fails in.
struct Field {
  // The complete bytes of the field. The loop below tries proper prefixes of them and then appends
  // them whole.
  Bytes Value;
  // Function named by the error when the record stops inside this field: one for the tags, numbers
  // and lengths, another for the bodies that follow a length.
  const char* CutFailsIn;
};

TEST(HandOverContract, EveryTruncationOfATlsHeadFailsInItsRead) {
  // Each length matches the body listed after it, so that a failure comes from the cut and not
  // from a wrong length. The list stops at the record underneath, because a missing extension is
  // no failure.
  const std::vector<Field> fields = {
      {{0x01}, "DeserializePOD"},                               // tag
      {U32(1), "DeserializePOD"},                               // role
      {{0x00}, "DeserializePOD"},                               // certificate policy
      {{0x01}, "DeserializePOD"},                               // the byte 1
      {U32(1), "DeserializePOD"},                               // cipher policy
      {U32(3), "DeserializePOD"},                               // L1
      {{0xA1, 0xA2, 0xA3}, "operator>>"},                       // session
      {U32(2), "DeserializePOD"},                               // L2
      {{0xC1, 0xC2}, "operator>>"},                             // certificate
      {U32(4), "DeserializePOD"},                               // L3
      {{0x06, 0x00, 0x00, 0x00}, "operator>>"},                 // key blob
      {{0x02}, "DeserializePOD"},                               // record underneath
  };
  // Grows by one whole field per round, so each cut has intact fields in front of it. The fields
  // add up to 33 bytes, which makes 33 cuts, after 0 to 32 bytes. The complete record is not read:
  // it would build the socket and wait for a handshake that nobody answers.
  Bytes record;
  for (const Field& field : fields) {
    for (size_t taken = 0; taken < field.Value.size(); ++taken) {
      NetworkTesting::ConnectedPair pair =
          NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
      const int fd = pair.Ours.Release();
      const Bytes cut = Cat({record, Bytes(field.Value.begin(), field.Value.begin() +
                                                                    static_cast<ptrdiff_t>(taken))});
      const std::string label = "cut after " + std::to_string(cut.size()) + " bytes";
      Rebuilt rebuilt = Rebuild(cut, fd);
      // A cut before a body's first byte fails in the body's read as well.
      ExpectDeserializationFailed(rebuilt, field.CutFailsIn, label);
      // The record underneath, which is what claims the descriptor, is the last field, so none of
      // the cuts gets as far as building a socket.
      EXPECT_EQ(rebuilt.Holder->Get(), fd) << label;
      EXPECT_LE(rebuilt.Read, cut.size()) << label;
    }
    record = Cat({record, field.Value});
  }
}

TEST(HandOverContract, LengthsBeyondTheRestFailBeforeAnyAllocation) {
  // Tag, role, certificate policy, the byte 1 and cipher policy: the 11 bytes that come before the
  // first length.
  const Bytes head = Cat({{0x01}, U32(0), {0x00}, {0x01}, U32(1)});
  const struct {
    const char* Name;
    // The first row is off by one: a length of 4 with 3 bytes left. The others lie on both sides
    // of the sign bit, 0x7FFFFFFF and 0x80000000, or close to the largest value, where a check
    // done in signed or wrapping 32-bit arithmetic would let them through.
    Bytes Record;
  } cases[] = {
      {"session", Cat({head, U32(4), {0xA1, 0xA2, 0xA3}})},
      {"largest session", Cat({head, U32(0xFFFFFFFF), {0xA1}})},
      {"session of 2 GiB", Cat({head, U32(0x80000000), {0xA1}})},
      {"certificate", Cat({head, U32(0), U32(0xFFFFFFF0), {0xC1}})},
      {"key", Cat({head, U32(0), U32(0), U32(0x7FFFFFFF), Repeat(0x00, 16)})},
  };
  for (const auto& c : cases) {
    NetworkTesting::ConnectedPair pair =
        NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
    const int fd = pair.Ours.Release();
    Rebuilt rebuilt = Rebuild(c.Record, fd);
    // The error has to come from the read of the body, since the length field itself is complete
    // and readable.
    ExpectDeserializationFailed(rebuilt, "operator>>", c.Name);
    EXPECT_EQ(rebuilt.Holder->Get(), fd) << c.Name;
  }
}

// A TLS record of an anonymous client (certificate policy 0, cipher policy
// 1) over TCP with the given tail after the record underneath.
Bytes AnonymousClient(const Bytes& extension, uint32_t role = 0, uint32_t cipherPolicy = 1,
                      const Bytes& session = {}) {
  // The two zero lengths after the session stand for no certificate and no key. The extension is
  // passed in raw, without a check, so that callers can leave it out, cut it short or give it
  // another tag. Any role other than 0 turns this into the record of a server.
  return Cat({{0x01}, U32(role), {0x00}, {0x01}, U32(cipherPolicy), U32(session.size()),
              session, U32(0), U32(0), {0x02}, extension});
}

// The record read over one end of a socketpair while our TLS socket of
// peerState runs its handshake over the other end.
struct HandOver {
  // Ours is what came of the record, and Peer is the socket of the other end after its handshake.
  // PeerFd is just the number; the descriptor itself belongs to the peer's socket.
  Rebuilt Ours;
  Side Peer;
  int PeerFd = -1;
};

HandOver RebuildAgainst(const Bytes& record, TlsSocketState peerState,
                        std::shared_ptr<CheckCertificateCallback> peerCheck,
                        std::shared_ptr<CheckCertificateCallback> check = {}) {
  NetworkTesting::ConnectedPair pair =
      NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
  HandOver result;
  // Released at once because Rebuild will take it over. Until that runs nobody owns it, which is
  // why the early return below has to close it by hand.
  const int ourFd = pair.Ours.Release();
  result.PeerFd = pair.Peer.Get();
  // Read before the state is moved into Made on the next line; after that its contents can no
  // longer be relied on.
  const uint16_t peerRole = peerState.Role ? Server : Client;
  Side peer = TlsTesting::Made(std::move(peerState), CreateInterruptibleSocket(pair.Peer.Release()),
                               std::move(peerCheck));
  if (!peer.Socket) {
    ADD_FAILURE() << "the peer could not be made: " << std::hex << peer.Code;
    close(ourFd);
    return result;
  }
  // A lambda holding the unique_ptr itself could not be copied. The shared pointer around it keeps
  // the lambda copyable and leaves the socket with a single owner.
  auto peerSocket = std::make_shared<std::unique_ptr<SSLSocket>>(std::move(peer.Socket));
  const int peerFd = result.PeerFd;
  // DeserializeSocket returns after its handshake, so both ends have to run at the same time; one
  // after the other, the first would wait for good. The second function of each call is there to
  // unblock it: shutdown ends the stream and wakes a pending read but, unlike close, does not free
  // the number for reuse.
  BackgroundCall<Side> peering(
      [peerSocket, peerRole] { return TlsTesting::Handshake(std::move(*peerSocket), peerRole); },
      [peerFd] { shutdown(peerFd, SHUT_RDWR); });
  BackgroundCall<Rebuilt> rebuilding([&] { return Rebuild(record, ourFd, check); },
                                     [ourFd] { shutdown(ourFd, SHUT_RDWR); });
  // Finished before this function returns, because the lambda refers to record and check by
  // reference.
  std::optional<Rebuilt> rebuilt = rebuilding.Finish();
  std::optional<Side> peerDone = peering.Finish();
  if (rebuilt) {
    result.Ours = std::move(*rebuilt);
  } else {
    ADD_FAILURE() << "DeserializeSocket did not return within the bound";
  }
  // A peer that did not finish gets the code ~0u and no socket, so ExpectTlsConnection reports it
  // instead of using it.
  result.Peer = peerDone ? std::move(*peerDone) : Side{~0u, nullptr};
  return result;
}

// Certificate policy 0 and cipher policy 1, the same values AnonymousClient writes, so the two can
// agree on a suite without any certificate.
TlsSocketState AnonymousPeer(uint16_t role) { return StateOf(role, 0, 1); }

// What the rebuilt socket writes when it is handed over again.
Bytes RecordOf(StreamSocket& socket, std::unique_ptr<SocketDescriptor>& holder) {
  // An error is reported together with the function it came from, and whatever was written by then
  // is returned, so callers check the size before they index. Serializing also moves the
  // descriptor into the holder: use the socket's connection before this call, not after it.
  Bytes out;
  try {
    socket.Serialize(out, holder);
  } catch (const Common::Error& error) {
    const String text = error.GetText();
    ADD_FAILURE() << "Serialize threw " << std::hex << error.GetCode() << " "
                  << std::string(text.begin(), text.end()) << " in " << error.GetNode()->Function;
  }
  return out;
}

void ExpectTlsConnection(HandOver& handOver, const std::string& label) {
  ASSERT_FALSE(handOver.Ours.Error) << label << ": " << std::hex << handOver.Ours.Error->GetCode();
  ASSERT_TRUE(handOver.Ours.Socket) << label;
  ASSERT_TRUE(handOver.Peer.Socket) << label << ": peer " << std::hex << handOver.Peer.Code;
  EXPECT_FALSE(handOver.Ours.Holder->IsValid()) << label;
  StreamSocket& ours = *handOver.Ours.Socket;
  ASSERT_TRUE(ours.Send("sealed", 6, nullptr, 0, nullptr, 0)) << label;
  char got[6] = {};
  EXPECT_EQ(handOver.Peer.Socket->Receive(got, 6, nullptr, 0, false), 6u) << label;
  EXPECT_EQ(std::string(got, 6), "sealed") << label;
  ASSERT_TRUE(handOver.Peer.Socket->Send("reply", 5, nullptr, 0, nullptr, 0)) << label;
  EXPECT_EQ(ours.Receive(got, 5, nullptr, 0, false), 5u) << label;
  EXPECT_EQ(std::string(got, 5), "reply") << label;
}

TEST(HandOverContract, TheExtensionGivesThePathOrIsTracedAndTheSocketIsBuiltAnyway) {
  const struct {
    const char* Name;
    Bytes Extension;
    // Compared with what was read only in the rows that trace nothing. In the row with another
    // tag, 07 is taken and the 6 bytes behind it stay unread.
    size_t Unread;  // bytes of the extension left unread
    bool Traced;
    // With an odd length of 3 the bytes 61 00 62 are all read, but they make one whole UTF-16
    // unit. The rebuilt socket therefore writes 61 00 with length 2.
    Bytes PathUnits;  // the path as the rebuilt socket writes it
  } cases[] = {
      {"the path ab", {0x02, 0x04, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62, 0x00}, 0, false,
       {0x61, 0x00, 0x62, 0x00}},
      {"missing", {}, 0, true, {}},
      {"only its tag", {0x02}, 0, true, {}},
      {"a short length", {0x02, 0x04, 0x00}, 0, true, {}},
      {"length 0", {0x02, 0x00, 0x00, 0x00, 0x00}, 0, true, {}},
      {"a length beyond the rest", {0x02, 0x05, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62, 0x00}, 4,
       true, {}},
      {"another tag", {0x07, 0x04, 0x00, 0x00, 0x00, 0x61, 0x00}, 6, false, {}},
      {"an odd length", {0x02, 0x03, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62}, 0, false,
       {0x61, 0x00}},
  };
  for (const auto& c : cases) {
    // Has to exist before the record is read, since it collects what is traced during its own
    // lifetime. One per case keeps a failure from being counted for the next row.
    Traces traces;
    const Bytes record = AnonymousClient(c.Extension);
    HandOver handOver = RebuildAgainst(record, AnonymousPeer(Server), nullptr);
    ExpectTlsConnection(handOver, c.Name);
    if (!handOver.Ours.Socket) {
      continue;
    }
    EXPECT_LE(handOver.Ours.Read, record.size()) << c.Name;
    if (!c.Traced) {
      EXPECT_EQ(handOver.Ours.Read, record.size() - c.Unread) << c.Name;
    }
    const std::optional<std::u16string> failure = traces.ExtensionFailure();
    EXPECT_EQ(failure.has_value(), c.Traced) << c.Name;
    // The one row whose reason is fixed here: the length could be read but announced no path. For
    // the other traced rows it is enough that a reason was reported.
    if (std::string(c.Name) == "length 0") {
      EXPECT_EQ(failure, std::optional<std::u16string>(u"Cannot find certificate path"));
    }
    std::unique_ptr<SocketDescriptor> holder;
    const Bytes again = RecordOf(*handOver.Ours.Socket, holder);
    // The extension ends the record, so it can be checked from the back without knowing how long
    // the session is: tag and length take 5 bytes and the path the rest. For "ab" those are the
    // last 9 bytes.
    ASSERT_GE(again.size(), 5 + c.PathUnits.size()) << c.Name;
    EXPECT_EQ(Hex(Bytes(again.end() - 5 - static_cast<ptrdiff_t>(c.PathUnits.size()), again.end())),
              Hex(Cat({{0x02}, U32(c.PathUnits.size()), c.PathUnits})))
        << c.Name;
  }
}

TEST(HandOverContract, FieldsOfTheRecordReachTheRebuiltSocket) {
  const struct {
    const char* Name;
    uint32_t Role;
    uint16_t PeerRole;
    // Values above 3 are taken as 0, shown by 4 and by the largest number. The peer of those rows
    // is given 0 outright, so that both sides work with the same policy.
    uint32_t CipherPolicy, PeerCipherPolicy;
    // What the rebuilt socket writes when serialized again. Role 7 acts as a server, because any
    // role but 0 does, yet it is written back as 7 and not reduced to 1.
    uint32_t WrittenRole, WrittenCipherPolicy;
  } cases[] = {
      {"client", 0, Server, 1, 1, 0, 1},
      {"server", 1, Client, 1, 1, 1, 1},
      {"server by another role", 7, Client, 1, 1, 7, 1},
      {"cipher policy 4 read as 0", 0, Server, 4, 0, 0, 0},
      {"the largest cipher policy read as 0", 0, Server, 0xFFFFFFFF, 0, 0, 0},
      {"cipher policy 3 kept", 0, Server, 3, 3, 0, 3},
  };
  for (const auto& c : cases) {
    // Policy 1 is anonymous; the others need the server's certificate and
    // a check on the client that accepts it.
    const bool anonymous = c.CipherPolicy == 1;
    // The second form has certificate policy 2 and a path of one unit, "x", with length 2. Its
    // certificate and key are empty, as these rows rebuild a client and the certificate comes from
    // the peer.
    const Bytes record =
        anonymous ? AnonymousClient({0x02, 0x00, 0x00, 0x00, 0x00}, c.Role, 1)
                  : Cat({{0x01}, U32(c.Role), {0x02}, {0x01}, U32(c.CipherPolicy), U32(0),
                         U32(0), U32(0), {0x02}, {0x02, 0x02, 0x00, 0x00, 0x00, 0x78, 0x00}});
    TlsSocketState peer = anonymous ? AnonymousPeer(c.PeerRole)
                                    : StateOf(c.PeerRole, 2, c.PeerCipherPolicy, &ServerRsa());
    auto check = Accepting();
    HandOver handOver = RebuildAgainst(record, std::move(peer), nullptr, check);
    ExpectTlsConnection(handOver, c.Name);
    if (!handOver.Ours.Socket) {
      continue;
    }
    // The check given to the reader is the rebuilt socket's.
    EXPECT_EQ(check->Calls().empty(), anonymous) << c.Name;
    std::unique_ptr<SocketDescriptor> holder;
    const Bytes again = RecordOf(*handOver.Ours.Socket, holder);
    // Tag, role, certificate policy, the byte 1, cipher policy and the session's length make 15
    // bytes, which covers the offsets read below.
    ASSERT_GE(again.size(), 15u) << c.Name;
    EXPECT_EQ(again[0], 0x01) << c.Name;
    EXPECT_EQ(U32At(again, 1), c.WrittenRole) << c.Name;
    EXPECT_EQ(again[5], anonymous ? 0x00 : 0x02) << c.Name;
    EXPECT_EQ(again[6], 0x01) << c.Name;
    EXPECT_EQ(U32At(again, 7), c.WrittenCipherPolicy) << c.Name;
    // The record that was read had no session, so a length above 0 means that the session of the
    // new handshake is written.
    EXPECT_GT(U32At(again, 11), 0u) << c.Name;
  }
}

TEST(HandOverContract, UndecodableSessionBytesAreTracedAndDropped) {
  Traces traces;
  // The five bytes carry their true length, so the reader accepts them, and the fault shows when
  // they are decoded as a session. The handshake has to succeed without one.
  HandOver handOver = RebuildAgainst(
      AnonymousClient({0x02, 0x00, 0x00, 0x00, 0x00}, 0, 1, {0x30, 0x03, 0x01, 0x02, 0x03}),
      AnonymousPeer(Server), nullptr);
  ExpectTlsConnection(handOver, "undecodable session");
  EXPECT_TRUE(traces.HasText(4, u"No session object has found"));
}

TEST(HandOverContract, AServerRecordPresentsItsCertificateAndKey) {
  // Used as a source of bytes: its certificate and key are copied into the record below, and no
  // socket is made from this state itself.
  TlsSocketState own = StateOf(Server, 2, 2, &ServerRsa());
  const Bytes record = Cat({{0x01}, U32(1), {0x02}, {0x01}, U32(2), U32(0),
                            U32(own.Certificate.size()), own.Certificate,
                            U32(own.PrivateKey.size()), BytesOf(own.PrivateKey), {0x02},
                            {0x02}, U32(0)});
  auto peerCheck = Accepting();
  HandOver handOver = RebuildAgainst(record, StateOf(Client, 2, 2), peerCheck);
  ExpectTlsConnection(handOver, "server with its certificate");
  const std::vector<FakeCheck::Call> calls = peerCheck->Calls();
  ASSERT_FALSE(calls.empty());
  // The name given in ServerRsa. The peer can have learned it only from the certificate in the
  // record, as nothing else gave our side one.
  EXPECT_NE(calls[0].Subject.find(u"handover server"), String::npos);
}

TEST(HandOverContract, AFailedHandshakeDestroysTheSocketAndClosesTheDescriptor) {
  const struct {
    const char* Name;
    Bytes Record;
    uint32_t Code;
  } cases[] = {
      // The anonymous client meets a server that speaks no anonymous suite.
      {"no shared suite", AnonymousClient({0x02, 0x00, 0x00, 0x00, 0x00}), ErrorSslServerName},
      // A key blob of another certificate.
      {"a key that does not match", [] {
         // Pairs the certificate of ServerRsa with the key of another one. The temporary
         // certificate lives until the end of this full expression, so the raw key pointer is
         // valid while StateOf uses it.
         TlsSocketState own = StateOf(Server, 2, 2, &ServerRsa(),
                                      Testing::MakeCertificate({}).Key.get());
         return Cat({{0x01}, U32(1), {0x02}, {0x01}, U32(2), U32(0),
                     U32(own.Certificate.size()), own.Certificate, U32(own.PrivateKey.size()),
                     BytesOf(own.PrivateKey), {0x02}, {0x02}, U32(0)});
       }(),
       ErrorSslKeyMismatch},
  };
  for (const auto& c : cases) {
    NetworkTesting::ConnectedPair pair =
        NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
    // Taken while the pair still owns the descriptor; in the first case it is released into a
    // socket further down.
    const int peerFd = pair.Peer.Get();
    const int fd = pair.Ours.Release();
    std::optional<Rebuilt> rebuilt;
    // No peer runs in this case. The record is a server's, so a reader that got as far as Accept
    // would wait for a client; the mismatch has to be found before that.
    if (c.Code == ErrorSslKeyMismatch) {
      rebuilt = Rebuild(c.Record, fd);
    } else {
      // Kept outside the background call because the socket is needed again after its failed
      // handshake, to watch the stream end.
      auto peer = MakeTlsSocket(StateOf(Server, 2, 2, &ServerRsa()),
                                CreateInterruptibleSocket(pair.Peer.Release()), nullptr);
      BackgroundCall<uint32_t> accepting(
          [&] { return Testing::ThrownCode([&] { peer->Accept(); }); },
          [peerFd] { shutdown(peerFd, SHUT_RDWR); });
      BackgroundCall<Rebuilt> rebuilding([&] { return Rebuild(c.Record, fd); },
                                         [fd] { shutdown(fd, SHUT_RDWR); });
      rebuilt = rebuilding.Finish();
      // Both ends have to notice the failure, each with its own code: the server in Accept, and
      // our client with the code of the row.
      EXPECT_EQ(accepting.Finish(), std::optional<uint32_t>(ErrorSslAccept)) << c.Name;
      ASSERT_TRUE(rebuilt && rebuilt->Error) << c.Name;
      EXPECT_EQ(rebuilt->Error->GetCode(), c.Code) << c.Name;
      // The TCP socket underneath had already taken the descriptor when the handshake failed, so
      // it does not go back to the holder. It is closed along with the sockets that are destroyed
      // as the error passes.
      EXPECT_FALSE(rebuilt->Holder->IsValid()) << c.Name;
      // The peer's stream ended: ours was closed with the failed socket.
      char byte = 0;
      EXPECT_EQ(peer->Receive(&byte, 1, nullptr, 0, false), 0u) << c.Name;
      // The check at the end of the loop reads from pair.Peer, which was released into the peer's
      // socket in this case.
      continue;
    }
    ASSERT_TRUE(rebuilt && rebuilt->Error) << c.Name;
    EXPECT_EQ(rebuilt->Error->GetCode(), c.Code) << c.Name;
    EXPECT_FALSE(rebuilt->Socket) << c.Name;
    EXPECT_FALSE(rebuilt->Holder->IsValid()) << c.Name;
    // Closed once, by the socket that took it: the peer sees the end.
    EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 1), "") << c.Name;
  }
}

// ---------------------------------------------------------------------------
// End to end: a socket handed over through a unix socket, as the agent pipe
// carries it.

// The descriptor sent with SCM_RIGHTS and received again: a new number for
// the same connection. The one sent is closed.
int PassThroughUnixSocket(int fd) {
  NetworkTesting::ConnectedPair channel =
      NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
  // A stream socket needs at least one byte of real data to carry the descriptor along; its value
  // is not looked at.
  char byte = 'd';
  iovec data{&byte, 1};
  // Aligned as a cmsghdr because the macros below treat the start of this buffer as one.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN counts the header and the data without the padding behind them; the buffer is sized
  // with CMSG_SPACE, which includes it.
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  EXPECT_EQ(sendmsg(channel.Ours.Get(), &message, 0), 1);
  // Can be closed before the message is received: the kernel keeps a reference to the open socket
  // while the message is under way, so the connection survives.
  close(fd);
  char received[CMSG_SPACE(sizeof(int))] = {};
  msghdr in{};
  in.msg_iov = &data;
  in.msg_iovlen = 1;
  in.msg_control = received;
  in.msg_controllen = sizeof received;
  // MSG_CMSG_CLOEXEC marks the new descriptor close-on-exec as it is created, which leaves no
  // moment in which a started program could inherit it.
  EXPECT_EQ(recvmsg(channel.Peer.Get(), &in, MSG_CMSG_CLOEXEC), 1);
  cmsghdr* got = CMSG_FIRSTHDR(&in);
  // Stays -1 if no descriptor arrived, so that the caller gets an invalid number and not an
  // arbitrary one.
  int passed = -1;
  if (got && got->cmsg_type == SCM_RIGHTS) {
    std::memcpy(&passed, CMSG_DATA(got), sizeof passed);
  }
  return passed;
}

TEST(HandOverContract, PlainSocketsHandedOverKeepTheirConnection) {
  for (const bool pipe : {false, true}) {
    NetworkTesting::ConnectedPair pair =
        NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
    std::unique_ptr<StreamSocket> socket =
        pipe ? CreatePipeSocket(CreatePipeFromDescriptor(pair.Ours.Release()))
             : CreateInterruptibleSocket(pair.Ours.Release());
    Bytes record;
    // Null here, unlike the first test: Serialize has to create the holder itself.
    std::unique_ptr<SocketDescriptor> holder;
    socket->Serialize(record, holder);
    socket.reset();
    // Release hands the number over for good, because PassThroughUnixSocket closes it; a holder
    // that still had it would close it a second time.
    Rebuilt rebuilt = Rebuild(record, PassThroughUnixSocket(holder->Release()));
    ASSERT_TRUE(rebuilt.Socket) << pipe;
    EXPECT_EQ(rebuilt.Socket->GetType(), pipe ? SocketType::Pipe : SocketType::Tcp);
    ExpectCarries(*rebuilt.Socket, pair.Peer.Get(), pipe ? "pipe" : "TCP");
  }
}

struct LinkedPair {
  std::unique_ptr<SSLSocket> ClientSocket, ServerSocket;
};

// Our client and server with the given policies over a socketpair, after
// their handshakes and one exchange each way (so that nothing of the first
// connection waits unread when it is handed over).
LinkedPair LinkAndExchange(TlsSocketState clientState, TlsSocketState serverState,
                           TlsTesting::Transport transport) {
  TlsTesting::Connected connected = TlsTesting::ConnectPair(
      std::move(clientState), Accepting(), std::move(serverState), Accepting(), transport);
  LinkedPair pair{std::move(connected.Client.Socket), std::move(connected.Server.Socket)};
  if (!pair.ClientSocket || !pair.ServerSocket) {
    ADD_FAILURE() << "no first connection: " << std::hex << connected.Client.Code << " "
                  << connected.Server.Code;
    // At least one socket is null here. The tests assert on what they need before they go on.
    return pair;
  }
  // All on this thread: each Receive follows the Send it waits for, so the exchange does not
  // block.
  char byte = 0;
  EXPECT_TRUE(pair.ClientSocket->Send("c", 1, nullptr, 0, nullptr, 0));
  EXPECT_EQ(pair.ServerSocket->Receive(&byte, 1, nullptr, 0, false), 1u);
  EXPECT_TRUE(pair.ServerSocket->Send("s", 1, nullptr, 0, nullptr, 0));
  EXPECT_EQ(pair.ClientSocket->Receive(&byte, 1, nullptr, 0, false), 1u);
  return pair;
}

// Checks the head of a written TLS record against the state it came from;
// the offset of the record underneath.
size_t ExpectTlsHead(const Bytes& record, const TlsSocketState& state, const std::string& label) {
  // EXPECT and a return stand in for ASSERT, which cannot be used in a function that returns a
  // value. The tag, the fixed fields and the three lengths alone take 23 bytes.
  EXPECT_GE(record.size(), 28u) << label;
  if (record.size() < 28) {
    // No record can start at the end, so the callers' checks on the offset fail as well instead of
    // reading on.
    return record.size();
  }
  EXPECT_EQ(record[0], 0x01) << label;
  // Repeats the signed widening of the writer, so a role with its top bit set would match too.
  EXPECT_EQ(U32At(record, 1), static_cast<uint32_t>(static_cast<int16_t>(state.Role))) << label;
  EXPECT_EQ(record[5], state.CertificatePolicy) << label;
  EXPECT_EQ(record[6], 0x01) << label;
  EXPECT_EQ(U32At(record, 7), state.CipherPolicy) << label;
  const uint32_t l1 = U32At(record, 11);
  EXPECT_GT(l1, 0u) << label;
  // The session is what i2d_SSL_SESSION writes: it decodes again.
  const unsigned char* der = record.data() + 15;
  // d2i moves the pointer it is given, hence the separate variable der. A null result means that
  // the bytes did not decode; otherwise the pointer owns the new session and frees it.
  SslSessionPtr session(d2i_SSL_SESSION(nullptr, &der, l1));
  EXPECT_TRUE(session) << label;
  // From here the offsets depend on the lengths. With a session of 100 bytes the certificate's
  // length is at 115; with 50 bytes of certificate the key's length is at 169; with 30 bytes of
  // key the record underneath starts at 203.
  const size_t certificateAt = 15 + l1;
  if (certificateAt + 4 > record.size()) {
    ADD_FAILURE() << label << ": the session runs past the record";
    return record.size();
  }
  const uint32_t l2 = U32At(record, certificateAt);
  // The 8 covers the certificate's own length and that of the key behind it, so the read at keyAt
  // needs no check of its own.
  if (certificateAt + 8 + l2 > record.size()) {
    ADD_FAILURE() << label << ": the certificate runs past the record";
    return record.size();
  }
  EXPECT_EQ(Hex(Bytes(record.begin() + certificateAt + 4,
                      record.begin() + certificateAt + 4 + l2)),
            Hex(state.Certificate))
      << label;
  const size_t keyAt = certificateAt + 4 + l2;
  const uint32_t l3 = U32At(record, keyAt);
  if (keyAt + 4 + l3 > record.size()) {
    ADD_FAILURE() << label << ": the key runs past the record";
    return record.size();
  }
  EXPECT_EQ(Hex(Bytes(record.begin() + keyAt + 4, record.begin() + keyAt + 4 + l3)),
            Hex(BytesOf(state.PrivateKey)))
      << label;
  return keyAt + 4 + l3;
}

TEST(HandOverContract, ATlsServerHandedOverRunsANewHandshakeWithItsClient) {
  TlsSocketState serverState = StateOf(Server, 2, 2, &ServerRsa());
  serverState.CertificatePath = u"ab";
  // Built a second time because the first state is moved into the connection and cannot be copied.
  // It lacks the path, which ExpectTlsHead does not compare.
  const TlsSocketState expected = StateOf(Server, 2, 2, &ServerRsa());
  LinkedPair pair = LinkAndExchange(StateOf(Client, 2, 2), std::move(serverState),
                                    TlsTesting::Transport::Tcp);
  ASSERT_TRUE(pair.ClientSocket && pair.ServerSocket);

  Traces traces;
  Bytes record;
  std::unique_ptr<SocketDescriptor> holder;
  record = RecordOf(*pair.ServerSocket, holder);
  EXPECT_TRUE(traces.HasText(1, u"Serializing SSL socket"));
  ASSERT_TRUE(holder && holder->IsValid());
  // The old socket goes before its record is read. Its descriptor is in the holder by then, so the
  // client's connection stays open.
  pair.ServerSocket.reset();
  const size_t innerAt = ExpectTlsHead(record, expected, "server record");
  // One byte for the TCP record underneath, then 9 for the extension: tag, four bytes of length
  // and the four bytes of "ab".
  ASSERT_EQ(record.size(), innerAt + 1 + 9);
  EXPECT_EQ(Hex(Bytes(record.begin() + static_cast<ptrdiff_t>(innerAt), record.end())),
            "02 02 04 00 00 00 61 00 62 00");

  const int fd = PassThroughUnixSocket(holder->Release());
  // Reconnect is called through SSLClient, so the socket is cast to it first; the assertion below
  // stops the test if it is something else.
  auto* reconnecting = dynamic_cast<SSLClient*>(pair.ClientSocket.get());
  ASSERT_NE(reconnecting, nullptr);
  // The rebuilt server waits in Accept for a new handshake on the old connection, so the client
  // has to start one at the same time. Interrupt is the way out should it hang.
  BackgroundCall<uint32_t> reconnect(
      [&] { return Testing::ThrownCode([&] { reconnecting->Reconnect(); }); },
      [&] { pair.ClientSocket->Interrupt(); });
  BackgroundCall<Rebuilt> rebuilding([&] { return Rebuild(record, fd); },
                                     [fd] { shutdown(fd, SHUT_RDWR); });
  std::optional<Rebuilt> rebuilt = rebuilding.Finish();
  // Code 0 stands for a call that threw nothing.
  EXPECT_EQ(reconnect.Finish(), std::optional<uint32_t>(0u));
  ASSERT_TRUE(rebuilt && rebuilt->Socket) << (rebuilt && rebuilt->Error
                                                 ? rebuilt->Error->GetCode()
                                                 : 0u);
  // Includes the extension: a path that is present is read to its last byte.
  EXPECT_EQ(rebuilt->Read, record.size());
  StreamSocket& server = *rebuilt->Socket;
  ASSERT_TRUE(pair.ClientSocket->Send("again", 5, nullptr, 0, nullptr, 0));
  char got[5] = {};
  EXPECT_EQ(server.Receive(got, 5, nullptr, 0, false), 5u);
  EXPECT_EQ(std::string(got, 5), "again");
  ASSERT_TRUE(server.Send("back", 4, nullptr, 0, nullptr, 0));
  EXPECT_EQ(pair.ClientSocket->Receive(got, 4, nullptr, 0, false), 4u);
  EXPECT_EQ(std::string(got, 4), "back");
  // The path travelled with it.
  Bytes again;
  std::unique_ptr<SocketDescriptor> holderAgain;
  // The second record differs in its session, so just the last ten bytes are compared: the TCP tag
  // and the extension.
  again = RecordOf(server, holderAgain);
  EXPECT_EQ(Hex(Bytes(again.end() - 10, again.end())), "02 02 04 00 00 00 61 00 62 00");
}

TEST(HandOverContract, BothSidesHandedOverTalkAgain) {
  // The client runs over a pipe socket, the server over TCP.
  TlsSocketState clientState = StateOf(Client, 3, 3, &ServerRsa());
  // Both sides have a certificate here, unlike in the test before, so each can check the other.
  LinkedPair pair = LinkAndExchange(std::move(clientState), StateOf(Server, 3, 3, &ServerRsa()),
                                    TlsTesting::Transport::Pipe);
  ASSERT_TRUE(pair.ClientSocket && pair.ServerSocket);
  Traces traces;
  Bytes clientRecord, serverRecord;
  std::unique_ptr<SocketDescriptor> clientHolder, serverHolder;
  clientRecord = RecordOf(*pair.ClientSocket, clientHolder);
  serverRecord = RecordOf(*pair.ServerSocket, serverHolder);
  // Destroys both old sockets. What is left of the first connection are the two records and the
  // two descriptors in their holders.
  pair = {};
  const size_t clientInner =
      ExpectTlsHead(clientRecord, StateOf(Client, 3, 3, &ServerRsa()), "client record");
  const size_t serverInner =
      ExpectTlsHead(serverRecord, StateOf(Server, 3, 3, &ServerRsa()), "server record");
  ASSERT_LT(clientInner, clientRecord.size());
  ASSERT_LT(serverInner, serverRecord.size());
  // The record underneath shows the kind of the inner socket: 04 for the client's pipe and 02 for
  // the server's TCP.
  EXPECT_EQ(clientRecord[clientInner], 0x04);
  EXPECT_EQ(serverRecord[serverInner], 0x02);

  const int clientFd = PassThroughUnixSocket(clientHolder->Release());
  const int serverFd = PassThroughUnixSocket(serverHolder->Release());
  // New checks, separate from those of the first connection, so that calls found in them come from
  // the second handshake.
  auto clientCheck = Accepting();
  auto serverCheck = Accepting();
  // Both ends are rebuilt at once, one in Connect and the other in Accept, and each is the other's
  // peer. Nothing of the old sockets takes part.
  BackgroundCall<Rebuilt> client([&] { return Rebuild(clientRecord, clientFd, clientCheck); },
                                 [clientFd] { shutdown(clientFd, SHUT_RDWR); });
  BackgroundCall<Rebuilt> server([&] { return Rebuild(serverRecord, serverFd, serverCheck); },
                                 [serverFd] { shutdown(serverFd, SHUT_RDWR); });
  std::optional<Rebuilt> rebuiltClient = client.Finish();
  std::optional<Rebuilt> rebuiltServer = server.Finish();
  ASSERT_TRUE(rebuiltClient && rebuiltClient->Socket);
  ASSERT_TRUE(rebuiltServer && rebuiltServer->Socket);
  // A TLS socket reports the type of the socket it runs over, so the pipe underneath has survived
  // the hand-over.
  EXPECT_EQ(rebuiltClient->Socket->GetType(), SocketType::Pipe);
  EXPECT_EQ(rebuiltServer->Socket->GetType(), SocketType::Tcp);
  // Both verified their peer with the check given to the reader.
  EXPECT_FALSE(clientCheck->Calls().empty());
  EXPECT_FALSE(serverCheck->Calls().empty());
  ASSERT_TRUE(rebuiltClient->Socket->Send("up", 2, nullptr, 0, nullptr, 0));
  char got[4] = {};
  EXPECT_EQ(rebuiltServer->Socket->Receive(got, 2, nullptr, 0, false), 2u);
  EXPECT_EQ(std::string(got, 2), "up");
  ASSERT_TRUE(rebuiltServer->Socket->Send("down", 4, nullptr, 0, nullptr, 0));
  EXPECT_EQ(rebuiltClient->Socket->Receive(got, 4, nullptr, 0, false), 4u);
  EXPECT_EQ(std::string(got, 4), "down");
}

TEST(HandOverContract, ASocketWithoutKeyWritesAnEmptyKeyAndIsTraced) {
  LinkedPair pair =
      LinkAndExchange(StateOf(Client, 2, 2), StateOf(Server, 2, 2, &ServerRsa()),
                      TlsTesting::Transport::Tcp);
  ASSERT_TRUE(pair.ClientSocket);
  Traces traces;
  Bytes record;
  std::unique_ptr<SocketDescriptor> holder;
  // The client was made without a certificate or key. Serializing still has to succeed, and the
  // missing key shows up as a trace.
  record = RecordOf(*pair.ClientSocket, holder);
  EXPECT_TRUE(traces.HasText(1, u"Unable to get privatekey data"));
  ASSERT_GE(record.size(), 28u);
  const size_t innerAt = ExpectTlsHead(record, StateOf(Client, 2, 2), "client without key");
  // The 8 bytes in front of the record underneath are the lengths of the certificate and the key,
  // both 0 and with no body after them.
  EXPECT_EQ(Hex(Bytes(record.begin() + static_cast<ptrdiff_t>(innerAt) - 8,
                      record.begin() + static_cast<ptrdiff_t>(innerAt))),
            "00 00 00 00 00 00 00 00");
  // The TCP tag, then the extension of a socket without a path: its tag and a length of 0. The
  // extension is written even when empty.
  EXPECT_EQ(Hex(Bytes(record.begin() + static_cast<ptrdiff_t>(innerAt), record.end())),
            "02 02 00 00 00 00");
}

}  // namespace
}  // namespace Network
