/*
 * Runs TLS sockets against each other, or against a raw OpenSSL client, in one process, and checks
 * handshakes, transfers, waking, shutdown and the hand-over record. A test builds a state for each
 * side, lets the helpers wrap a connected transport and run the handshakes, then reads the error
 * code before it touches the socket, since a failed side is judged by its code alone. Calls that
 * may block run in a BackgroundCall, whose second function has to be able to end the wait, so a
 * broken socket fails the test rather than hanging it. The certificates are self-signed and shared
 * between tests, so a side that verifies needs a check that accepts them.
 */
#include "ssl_socket.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "network/socket_descriptor.h"
#include "network/ssl/error_codes.h"
#include "core/network/testing/socket_test_support.h"
#include "testing/freed_bytes_watch.h"
#include "testing/tls_test_support.h"
#include "core/network/testing/trace_text_log.h"

namespace Network {
namespace {

using NetworkTesting::BackgroundCall;
using TlsTesting::Client;
using TlsTesting::Connected;
using TlsTesting::FakeCheck;
using TlsTesting::Server;
using TlsTesting::StateOf;
using TlsTesting::Transport;

// Made on first use and kept for the life of the process, so its address stays valid for the
// states that are built from it and the key is generated once.
const Testing::TestCertificate& ClientCertificate() {
  static const Testing::TestCertificate made = TlsTesting::MakeRsaCertificate("client");
  return made;
}
const Testing::TestCertificate& ServerCertificate() {
  static const Testing::TestCertificate made = TlsTesting::MakeRsaCertificate("server");
  return made;
}

// The arguments are the optional flag and the answer: a mandatory check that accepts.
std::shared_ptr<FakeCheck> Accepting() { return std::make_shared<FakeCheck>(false, true); }

// Both sides with their certificates and keys, the same policies, and a
// check that accepts what OpenSSL rejects (the certificates are self-signed).
Connected ConnectWith(uint32_t certificatePolicy, uint32_t cipherPolicy,
                      Transport transport = Transport::Tcp) {
  return TlsTesting::ConnectPair(
      StateOf(Client, certificatePolicy, cipherPolicy, &ClientCertificate()), Accepting(),
      StateOf(Server, certificatePolicy, cipherPolicy, &ServerCertificate()), Accepting(),
      transport);
}

// Waits for exactly size bytes, so size must match what the peer sends. A failed receive counts 0
// and gives an empty string, which no expected text equals.
std::string ReceiveText(StreamSocket& socket, size_t size) {
  std::string text(size, '\0');
  text.resize(socket.Receive(text.data(), size, nullptr, 0, false));
  return text;
}

bool SendText(StreamSocket& socket, const std::string& text) {
  return socket.Send(text.data(), text.size(), nullptr, 0, nullptr, 0);
}

// A failed ASSERT here leaves this helper but not the calling test, so the caller goes on after
// it. The sizes 4 and 5 match the texts; asking for more would wait for bytes that never come.
void ExpectEchoBothWays(const Connected& pair, const std::string& label) {
  ASSERT_TRUE(SendText(*pair.Client.Socket, "ping")) << label;
  EXPECT_EQ(ReceiveText(*pair.Server.Socket, 4), "ping") << label;
  ASSERT_TRUE(SendText(*pair.Server.Socket, "pong!")) << label;
  EXPECT_EQ(ReceiveText(*pair.Client.Socket, 5), "pong!") << label;
}

TEST(TlsSocket, HandshakeByCertificateAndCipherPolicy) {
  // Without a server certificate only the anonymous suites of cipher policy
  // 1 can run; the others need policy 2 or 3, where the server presents one.
  // An anonymous server cannot ask for the client's certificate, so policy
  // 1 fails where the server verifies (certificate policies 1 and 3).
  struct Case {
    uint32_t CertificatePolicy, CipherPolicy;
    bool Connects;
  };
  // The sixteen rows pair each certificate policy from 0 to 3 with each cipher policy from 0 to 3.
  // For example {3, 1} fails because the server would have to ask for a certificate under an
  // anonymous suite, while {2, 1} connects because only the client verifies.
  const Case cases[] = {
      {0, 0, false}, {0, 1, true}, {0, 2, false}, {0, 3, false},
      {1, 0, false}, {1, 1, false}, {1, 2, false}, {1, 3, false},
      {2, 0, true},  {2, 1, true}, {2, 2, true},  {2, 3, true},
      {3, 0, true},  {3, 1, false}, {3, 2, true},  {3, 3, true},
  };
  for (const Case& c : cases) {
    const std::string label = "certificate policy " + std::to_string(c.CertificatePolicy) +
                              ", cipher policy " + std::to_string(c.CipherPolicy);
    const Connected pair = ConnectWith(c.CertificatePolicy, c.CipherPolicy);
    // A refused combination has to fail on both sides, each with its own code: the client reports
    // the connect failure and the server the accept failure. There is no connection to echo over,
    // so the row ends here.
    if (!c.Connects) {
      EXPECT_EQ(pair.Client.Code, ErrorSslServerName) << label;
      EXPECT_EQ(pair.Server.Code, ErrorSslAccept) << label;
      continue;
    }
    EXPECT_EQ(pair.Client.Code, 0u) << label;
    EXPECT_EQ(pair.Server.Code, 0u) << label;
    // The EXPECTs above do not stop the test, so the pointers are tested before the echo
    // dereferences them.
    if (pair.Client.Socket && pair.Server.Socket) {
      ExpectEchoBothWays(pair, label);
    }
  }
}

// A raw OpenSSL client over fd speaking TLS 1.2 with only the given suites;
// the suite it got, or empty when its handshake failed.
std::string RawTls12Client(int fd, const char* cipherList, int securityLevel) {
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  // SSL_CTX_set_cipher_list does not govern the TLS 1.3 suites. Without this cap a TLS 1.3
  // handshake could succeed with a suite outside the given list, and the cases that expect failure
  // would prove nothing.
  SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
  // OpenSSL refuses suites without authentication at level 1 and above, so the anonymous cases
  // have to pass 0 for the client to offer them at all.
  SSL_CTX_set_security_level(context.get(), securityLevel);
  if (SSL_CTX_set_cipher_list(context.get(), cipherList) != 1) {
    return "";
  }
  SslPtr ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), fd);
  // Stays empty unless the handshake succeeds, which is how a failure is told to the caller.
  std::string cipher;
  if (SSL_connect(ssl.get()) == 1) {
    cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
  }
  // The error queue belongs to the thread; the reasons of a failed handshake are dropped before
  // the thread goes on to other work.
  ERR_clear_error();
  // Ends the stream in both directions, so a server still waiting in its handshake sees the end.
  // The descriptor is not closed here: SSL_set_fd leaves it to its owner, the raw peer pair of the
  // caller.
  shutdown(fd, SHUT_RDWR);
  return cipher;
}

struct RawClientCase {
  // The server's policy; the client's side of the case is given by the suites and the level.
  uint32_t CipherPolicy;
  const char* ClientSuites;
  int ClientSecurityLevel;
  const char* Negotiated;  // empty: the handshake fails
};

// Runs each case as a server with certificate policy 2, which presents its certificate but asks
// the client for none, so the raw client needs no certificate of its own. The raw client does not
// verify the server either, which leaves the suites to decide the outcome.
void RunRawClientCases(const std::vector<RawClientCase>& cases) {
  for (const RawClientCase& c : cases) {
    const std::string label = std::string(c.ClientSuites) + " against cipher policy " +
                              std::to_string(c.CipherPolicy);
    TlsTesting::RawPeerPair pair = TlsTesting::MakeRawPeerPair();
    const int clientFd = pair.Peer.Get();
    TlsTesting::Side server = TlsTesting::Made(
        StateOf(Server, 2, c.CipherPolicy, &ServerCertificate()), std::move(pair.Ours), nullptr);
    // Checked before the client thread starts, so leaving early here leaves no thread waiting for
    // a server that does not exist.
    ASSERT_TRUE(server.Socket) << label;
    // The client needs its own thread because each side of a handshake waits for the other's
    // messages. The lambda holds c by reference, which is sound because Finish is called within
    // the same iteration.
    BackgroundCall<std::string> client(
        [clientFd, &c] { return RawTls12Client(clientFd, c.ClientSuites, c.ClientSecurityLevel); },
        [clientFd] { shutdown(clientFd, SHUT_RDWR); });
    const uint32_t code = TlsTesting::Handshake(std::move(server.Socket), Server).Code;
    EXPECT_EQ(client.Finish(), std::string(c.Negotiated)) << label;
    // Tests the first character of the suite name: an empty name means the server must report its
    // accept failure, any other name that it must report 0.
    EXPECT_EQ(code, *c.Negotiated ? 0u : ErrorSslAccept) << label;
  }
}

// The client offers a single DHE suite per case, so the server cannot fall back to another key
// exchange: policies 0 and 3 must run exactly that suite, and policy 2 must fail.
TEST(TlsSocket, DheSuitesRunWhereThePolicyGivesDhParameters) {
  RunRawClientCases({
      {0, "DHE-RSA-AES128-SHA", 1, "DHE-RSA-AES128-SHA"},
      {3, "DHE-RSA-AES128-SHA", 1, "DHE-RSA-AES128-SHA"},
      {3, "DHE-RSA-AES256-SHA", 1, "DHE-RSA-AES256-SHA"},
      {2, "DHE-RSA-AES128-SHA", 1, ""},
  });
}

// The first case shows that the raw client can complete an anonymous handshake, so the two
// failures come from the server's policy and not from the client. "aNULL" offers the whole class
// of suites without authentication, not one name.
TEST(TlsSocket, AnonymousSuitesRunOnlyUnderTheAnonymousPolicy) {
  // A client that offers only anonymous suites must not get past a server
  // whose policy verifies certificates.
  RunRawClientCases({
      {1, "ADH-AES128-SHA", 0, "ADH-AES128-SHA"},
      {2, "aNULL", 0, ""},
      {3, "aNULL", 0, ""},
  });
}

TEST(TlsSocket, PoliciesThatVerifyListNoAnonymousSuite) {
  // Whatever security level a build's configuration sets, the lists of the
  // verifying policies themselves never name a suite without authentication.
  SslCtxPtr context(SSL_CTX_new(TLS_method()));
  // Set before SSL_new, because a connection takes its level from the context when it is made.
  SSL_CTX_set_security_level(context.get(), 0);
  // Policy 0 is left out because CipherListOf gives null there, and policy 1 because it is the
  // anonymous one.
  for (const uint32_t policy : {2u, 3u}) {
    for (const bool aes256First : {false, true}) {
      SslPtr ssl(SSL_new(context.get()));
      ASSERT_EQ(SSL_set_cipher_list(ssl.get(), CipherListOf(policy, aes256First)), 1);
      const STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl.get());
      // An empty list would let the loop below pass without checking anything.
      ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        // TLS 1.3 suites in the list report NID_auth_any, since their authentication is negotiated
        // apart from the suite, so they pass this check.
        EXPECT_NE(SSL_CIPHER_get_auth_nid(cipher), NID_auth_null)
            << "policy " << policy << ": " << SSL_CIPHER_get_name(cipher);
      }
    }
  }
}

// A server of policy 2 needs its certificate, so an EC key beside the RSA certificate has to be
// refused while the socket is built. No handshake runs.
TEST(TlsSocket, KeyThatDoesNotMatchTheCertificateFailsInit) {
  Testing::CertificateSpec other;
  other.Key = Testing::TestKeyKind::Ec;
  const Testing::TestCertificate ecCertificate = Testing::MakeCertificate(other);
  TlsTesting::SocketPair pair = TlsTesting::MakeSocketPair();
  const TlsTesting::Side made = TlsTesting::Made(
      StateOf(Server, 2, 0, &ServerCertificate(), ecCertificate.Key.get()), std::move(pair.Ours),
      nullptr);
  EXPECT_EQ(made.Code, ErrorSslKeyMismatch);
}

TEST(TlsSocket, BytesThatDoNotDecodeLeaveNothingInTheErrorQueue) {
  // Neither side needs what does not decode, so construction succeeds; the
  // decoders' complaints must not stay behind for the thread's next call.
  const uint8_t garbage[] = {1, 0, 0, 0, 0x30, 0x82, 0x01, 0x00, 5, 6};
  struct Case {
    const char* Name;
    uint32_t CertificatePolicy;
    bool KeyOnly;
  };
  const Case cases[] = {
      {"key and certificate, neither needed", 0, false},
      {"key and certificate, the client of policy 2", 2, false},
      {"a key beside a good certificate", 3, true},
  };
  for (const Case& c : cases) {
    // Starts from a good certificate and key and then spoils the key, so the last case keeps a
    // certificate that decodes.
    Network::TlsSocketState state = StateOf(Client, c.CertificatePolicy, 0, &ClientCertificate());
    state.PrivateKey = SecretBytes(garbage, sizeof garbage);
    if (!c.KeyOnly) {
      // Takes the bytes from the fifth on, six of the ten, while the key above takes all ten.
      state.Certificate.assign(garbage + 4, garbage + sizeof garbage);
    }
    TlsTesting::SocketPair pair = TlsTesting::MakeSocketPair();
    // Cleared first so that an entry left by earlier work on this thread cannot be blamed on the
    // construction below.
    ERR_clear_error();
    const TlsTesting::Side made = TlsTesting::Made(std::move(state), std::move(pair.Ours), nullptr);
    EXPECT_TRUE(made.Socket) << c.Name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.Name;
  }
}

// The certificate stays in the state and only the key is emptied. The client's check would accept
// the certificate, so the failure can only come from the server not presenting it.
TEST(TlsSocket, CertificateWithoutKeyBlobIsNotLoaded) {
  Network::TlsSocketState serverState = StateOf(Server, 2, 0, &ServerCertificate());
  serverState.PrivateKey = SecretBytes();
  const Connected pair = TlsTesting::ConnectPair(StateOf(Client, 2, 0), Accepting(),
                                                 std::move(serverState), nullptr);
  // Without its certificate the server has no suite to offer.
  EXPECT_EQ(pair.Server.Code, ErrorSslAccept);
  EXPECT_EQ(pair.Client.Code, ErrorSslServerName);
}

// A server without a certificate and with a session that does not decode is still built: both are
// traced and neither stops the construction. The log has to exist before the socket is made to
// catch the texts.
TEST(TlsSocket, ConstructionTracesWhatTheStateLacks) {
  NetworkTesting::TraceTextLog log;
  Network::TlsSocketState state = StateOf(Server, 2, 0);
  const uint8_t garbage[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  state.Session = SecretBytes(garbage, sizeof garbage);
  TlsTesting::SocketPair pair = TlsTesting::MakeSocketPair();
  const TlsTesting::Side made = TlsTesting::Made(std::move(state), std::move(pair.Ours), nullptr);
  EXPECT_TRUE(made.Socket);
  bool sessionTraced = false, certificateTraced = false;
  for (const auto& text : log.Take()) {
    // Accumulated over all texts, because other traces may stand before, between or after the two
    // that matter. Text and level must match in the same entry.
    sessionTraced |= text.Value == u"No session object has found" && text.Level == 4;
    certificateTraced |= text.Value == u"There is no certificate assigned" && text.Level == 1;
  }
  EXPECT_TRUE(sessionTraced);
  EXPECT_TRUE(certificateTraced);
}

TEST(TlsSocket, PeerCertificateGoesToTheCheckAsItsKindAsks) {
  // The client verifies the server's self-signed certificate, which OpenSSL
  // rejects: only a check that accepts it lets the handshake through.
  struct Case {
    const char* Name;
    bool HasCheck, Optional, Answer, Throws;
    bool Connects;
  };
  // OpenSSL rejects the certificate in every row, so the optional flag does not change the outcome
  // and the answer decides. In the last row the answer would be to accept, yet the exception has
  // to count as a rejection.
  const Case cases[] = {
      {"no check", false, false, false, false, false},
      {"mandatory, accepting", true, false, true, false, true},
      {"mandatory, rejecting", true, false, false, false, false},
      {"optional, accepting", true, true, true, false, true},
      {"optional, rejecting", true, true, false, false, false},
      {"mandatory, throwing", true, false, true, true, false},
  };
  for (const Case& c : cases) {
    std::shared_ptr<FakeCheck> check;
    if (c.HasCheck) {
      check = std::make_shared<FakeCheck>(c.Optional, c.Answer);
      check->Throws = c.Throws;
    }
    // The server gets no check because under policy 2 it does not verify its peer.
    const Connected pair = TlsTesting::ConnectPair(
        StateOf(Client, 2, 0), check, StateOf(Server, 2, 0, &ServerCertificate()), nullptr);
    EXPECT_EQ(pair.Client.Code, c.Connects ? 0u : ErrorSslServerName) << c.Name;
    if (!check) {
      continue;
    }
    const std::vector<FakeCheck::Call> calls = check->Calls();
    // Must stop the test here, since the lines below read the first call.
    ASSERT_FALSE(calls.empty()) << c.Name;
    // The one certificate is the peer's own, and OpenSSL found it wanting.
    EXPECT_EQ(calls[0].Info.Status, VerifyStatus::NotVerified) << c.Name;
    EXPECT_EQ(calls[0].Info.Depth, 0) << c.Name;
    EXPECT_NE(calls[0].Info.Error, -1) << c.Name;
    // The name given when the server's certificate was made, which shows that the check saw the
    // peer's certificate.
    EXPECT_NE(calls[0].Subject.find(u"server"), String::npos) << c.Name;
  }
}

// A connected pair with cipher and certificate policy 3 over a transport.
Connected Connect(Transport transport = Transport::Tcp) { return ConnectWith(3, 0, transport); }

TEST(TlsSocket, FullDuplexTransfersCompleteAtOnce) {
  // Connect uses certificate policy 3 with cipher policy 0, so both sides present a certificate
  // and both verify.
  Connected pair = Connect();
  ASSERT_EQ(pair.Client.Code, 0u);
  ASSERT_EQ(pair.Server.Code, 0u);
  constexpr size_t Size = 10 * 1024 * 1024;
  std::vector<uint8_t> fromClient(Size), fromServer(Size);
  // The two patterns differ at every index: 7i equal to 13i + 1 modulo 256 would need 6i + 1 to be
  // a multiple of 256, and 6i + 1 is odd. Data returned to its own sender would therefore be
  // noticed at once.
  for (size_t i = 0; i < Size; ++i) {
    fromClient[i] = static_cast<uint8_t>(i * 7);
    fromServer[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  SSLSocket& client = *pair.Client.Socket;
  SSLSocket& server = *pair.Server.Socket;
  // Interrupts both sockets, because a call on one side may be waiting for something the other
  // side no longer does.
  auto unblock = [&] {
    client.Interrupt();
    server.Interrupt();
  };
  auto sender = [](SSLSocket& socket, const std::vector<uint8_t>& data) {
    // Several writes, as a session sends its packets.
    for (size_t at = 0; at < data.size(); at += 64 * 1024) {
      // 10 MiB in pieces of 64 KiB makes 160 sends; the minimum keeps the last one inside the data
      // should the size stop being a multiple.
      if (!socket.Send(data.data() + at, std::min<size_t>(64 * 1024, data.size() - at), nullptr, 0,
                       nullptr, 0)) {
        return false;
      }
    }
    return true;
  };
  // Asks for the whole amount in one call. Receive gives either all of it or 0, so a failure shows
  // as an empty vector.
  auto receiver = [](SSLSocket& socket) {
    std::vector<uint8_t> got(Size);
    got.resize(socket.Receive(got.data(), got.size(), nullptr, 0, false));
    return got;
  };
  // All four calls are started before the first Finish. A sender without a running receiver on the
  // other side would fill the transport and wait.
  BackgroundCall<bool> clientSends([&] { return sender(client, fromClient); }, unblock);
  BackgroundCall<bool> serverSends([&] { return sender(server, fromServer); }, unblock);
  BackgroundCall<std::vector<uint8_t>> clientReceives([&] { return receiver(client); }, unblock);
  BackgroundCall<std::vector<uint8_t>> serverReceives([&] { return receiver(server); }, unblock);
  EXPECT_EQ(clientSends.Finish(), true);
  EXPECT_EQ(serverSends.Finish(), true);
  const std::optional<std::vector<uint8_t>> atClient = clientReceives.Finish();
  const std::optional<std::vector<uint8_t>> atServer = serverReceives.Finish();
  ASSERT_TRUE(atClient && atServer);
  EXPECT_TRUE(*atClient == fromServer);
  EXPECT_TRUE(*atServer == fromClient);
}

// A receive of 16 bytes on socket, for a thread of its own.
auto ReceiveOf(SSLSocket& socket) {
  // The buffer lives on the thread that runs the call; the socket is held by reference and must
  // outlive it.
  return [&socket] {
    char buffer[16];
    return socket.Receive(buffer, sizeof buffer, nullptr, 0, false);
  };
}

TEST(TlsSocket, ShutdownSendWhileAnotherThreadWaitsInReceive) {
  Connected pair = Connect();
  ASSERT_EQ(pair.Client.Code, 0u);
  SSLSocket& client = *pair.Client.Socket;
  BackgroundCall<size_t> receiving(ReceiveOf(client), [&] { client.Interrupt(); });
  // Let the receive reach the transport, then take the connection away
  // under it; the bytes that wake it find none.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause before this is no guarantee that the receive has begun. A receive that starts later
  // finds no connection and also gives 0, so the result below does not depend on the timing.
  client.ShutdownSend();
  // The text has 17 bytes, one more than the 16 asked for, so a receive that still had its
  // connection would give 16 instead of 0.
  ASSERT_TRUE(SendText(*pair.Server.Socket, "wake up, receiver"));
  EXPECT_EQ(receiving.Finish(), 0u);
  // The socket has to stay callable after ShutdownSend: a send fails and a receive gives 0 at
  // once, without waiting.
  EXPECT_FALSE(SendText(client, "after"));
  char buffer[4];
  EXPECT_EQ(client.Receive(buffer, sizeof buffer, nullptr, 0, true), 0u);
}

TEST(TlsSocket, InterruptWakesBlockedReceiveAndSend) {
  Connected pair = Connect();
  ASSERT_EQ(pair.Client.Code, 0u);
  SSLSocket& client = *pair.Client.Socket;
  // The fallback drops the peer rather than calling Interrupt, because Interrupt is what is being
  // tested and may be what fails.
  BackgroundCall<size_t> receiving(ReceiveOf(client), [&] { pair.Server.Socket.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.Interrupt();
  EXPECT_EQ(receiving.Finish(), 0u);

  // The server reads nothing, so a large send fills the transport and waits.
  const std::vector<uint8_t> large(16 * 1024 * 1024, 0x5A);
  SSLSocket& server = *pair.Server.Socket;
  // No receive runs on the client, so the 16 MiB from the server pile up in the transport until
  // the send has to wait.
  BackgroundCall<bool> sending(
      [&] { return server.Send(large.data(), large.size(), nullptr, 0, nullptr, 0); },
      [&] { pair.Client.Socket.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Shows that the send really is waiting; had it finished already, the Interrupt below would have
  // nothing to wake.
  EXPECT_TRUE(sending.StillRunning());
  server.Interrupt();
  EXPECT_EQ(sending.Finish(), false);
}

TEST(TlsSocket, ReceiveFillsBuffersAsPartialAsks) {
  Connected pair = Connect();
  ASSERT_EQ(pair.Client.Code, 0u);
  SSLSocket& client = *pair.Client.Socket;
  SSLSocket& server = *pair.Server.Socket;

  // Partial returns after the first record that delivers anything.
  ASSERT_TRUE(SendText(server, "0123456789"));
  char buffer[100];
  // The buffer has room for 100 bytes, but the call comes back with the 10 that arrived.
  EXPECT_EQ(client.Receive(buffer, sizeof buffer, nullptr, 0, true), 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");

  // Without partial both buffers are filled, over several records.
  ASSERT_TRUE(SendText(server, "abc"));
  ASSERT_TRUE(SendText(server, "defgh"));
  char first[4], second[4];
  // The texts of 3 and 5 bytes fill two buffers of 4: the first takes "abc" and the "d" of the
  // second text, the second takes "efgh".
  EXPECT_EQ(client.Receive(first, sizeof first, second, sizeof second, false), 8u);
  EXPECT_EQ(std::string(first, 4) + std::string(second, 4), "abcdefgh");

  // Three buffers are one stream; an empty one writes nothing.
  ASSERT_TRUE(server.Send("ab", 2, nullptr, 0, "cdef", 4));
  EXPECT_EQ(ReceiveText(client, 6), "abcdef");

  // A stream that ends before the buffer is full gives 0, also for the part
  // that came.
  ASSERT_TRUE(SendText(server, "part"));
  pair.Server.Socket.reset();
  // Four of the 100 bytes arrived before the end, yet the result is 0 and not 4, so a caller
  // cannot take a cut-off message for a whole one.
  EXPECT_EQ(client.Receive(buffer, sizeof buffer, nullptr, 0, false), 0u);
}

TEST(TlsSocket, RunsOverTcpAndPipeSockets) {
  struct Case {
    Transport Over;
    SocketType Type;
  };
  for (const Case& c : {Case{Transport::Tcp, SocketType::Tcp}, Case{Transport::Pipe, SocketType::Pipe}}) {
    Connected pair = Connect(c.Over);
    ASSERT_EQ(pair.Client.Code, 0u);
    ASSERT_EQ(pair.Server.Code, 0u);
    // The TLS socket answers with the type of the socket underneath, not with one of its own.
    EXPECT_EQ(pair.Client.Socket->GetType(), c.Type);
    ExpectEchoBothWays(pair, "over type " + std::to_string(static_cast<int>(c.Type)));
  }
}

// Reads a little-endian value: the bytes 2, 1, 0, 0 give 2 + 256 = 258. The last byte is widened
// before its shift so that a value of 0x80 or more does not run into the sign of an int. There is
// no bounds check, so at + 3 must lie inside bytes.
uint32_t Uint32At(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

TEST(TlsSocket, SerializeWritesTheRecordAroundTheSocketUnderneath) {
  Network::TlsSocketState serverState = StateOf(Server, 3, 2, &ServerCertificate());
  serverState.CertificatePath = u"ab";
  // Certificate and key are copied here because the state is moved into the connection below and
  // cannot be read afterwards.
  const std::vector<uint8_t> certificate = serverState.Certificate;
  const std::vector<uint8_t> keyBlob(serverState.PrivateKey.data(),
                                     serverState.PrivateKey.data() + serverState.PrivateKey.size());
  Connected pair = TlsTesting::ConnectPair(StateOf(Client, 3, 2, &ClientCertificate()),
                                           Accepting(), std::move(serverState), Accepting());
  ASSERT_EQ(pair.Server.Code, 0u);
  NetworkTesting::TraceTextLog log;
  // Starts with bytes in it to show that Serialize replaces the contents rather than appending:
  // the head is expected at the very beginning.
  std::vector<uint8_t> out = {9, 9};
  std::unique_ptr<SocketDescriptor> descriptor;
  pair.Server.Socket->Serialize(out, descriptor);
  ASSERT_TRUE(descriptor && descriptor->IsValid());

  // 11 bytes of head and the 4 bytes of the session's size, the least that the fixed offsets below
  // read.
  ASSERT_GE(out.size(), 15u);
  const std::vector<uint8_t> head = {1, 1, 0, 0, 0, 3, 1, 2, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 11), head);
  // Walks the variable fields, each a 4-byte size followed by that many bytes. A session of 100
  // bytes would occupy 15 to 114 and put the certificate's size at 115.
  size_t at = 11;
  const uint32_t sessionSize = Uint32At(out, at);
  ASSERT_GT(sessionSize, 0u);
  ASSERT_LE(at + 4 + sessionSize, out.size());
  // d2i_SSL_SESSION moves the pointer it is given, so it gets one of its own and at stays the only
  // position.
  const unsigned char* sessionBytes = out.data() + at + 4;
  SslSessionPtr session(d2i_SSL_SESSION(nullptr, &sessionBytes, sessionSize));
  EXPECT_TRUE(session);
  at += 4 + sessionSize;
  ASSERT_EQ(Uint32At(out, at), certificate.size());
  EXPECT_TRUE(std::equal(certificate.begin(), certificate.end(), out.begin() + at + 4));
  at += 4 + certificate.size();
  ASSERT_EQ(Uint32At(out, at), keyBlob.size());
  EXPECT_TRUE(std::equal(keyBlob.begin(), keyBlob.end(), out.begin() + at + 4));
  at += 4 + keyBlob.size();
  // The TCP socket's own record, then the certificate path "ab".
  const std::vector<uint8_t> tail = {2, 2, 4, 0, 0, 0, 0x61, 0, 0x62, 0};
  // Compared up to the end of the record, so extra bytes after the path would fail as well.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + at, out.end()), tail);
  bool traced = false;
  for (const auto& text : log.Take()) {
    traced |= text.Value == u"Serializing SSL socket";
    // This server has a key, so the text about a missing one must not appear.
    EXPECT_NE(text.Value, u"Unable to get privatekey data");
  }
  EXPECT_TRUE(traced);
}

TEST(TlsSocket, SerializeWithoutKeyWritesAnEmptyKey) {
  // The client of certificate policy 2 needs neither certificate nor key.
  Connected keyless = TlsTesting::ConnectPair(StateOf(Client, 2, 0), Accepting(),
                                              StateOf(Server, 2, 0, &ServerCertificate()), nullptr);
  ASSERT_EQ(keyless.Client.Code, 0u);
  NetworkTesting::TraceTextLog log;
  std::vector<uint8_t> out;
  std::unique_ptr<SocketDescriptor> descriptor;
  keyless.Client.Socket->Serialize(out, descriptor);
  ASSERT_GE(out.size(), 15u);
  // The session's bytes start at 15, so the certificate's size follows them directly. An empty
  // certificate takes up nothing but that size, which puts the key's size 4 bytes further on.
  const size_t certificateAt = 15 + Uint32At(out, 11);
  ASSERT_EQ(Uint32At(out, certificateAt), 0u);
  EXPECT_EQ(Uint32At(out, certificateAt + 4), 0u);
  bool traced = false;
  for (const auto& text : log.Take()) {
    traced |= text.Value == u"Unable to get privatekey data" && text.Level == 1;
  }
  EXPECT_TRUE(traced);
}

TEST(TlsSocket, SerializeAfterShutdownSendKeepsTheDescriptor) {
  Connected pair = Connect();
  ASSERT_EQ(pair.Client.Code, 0u);
  SSLSocket& client = *pair.Client.Socket;
  client.ShutdownSend();
  std::vector<uint8_t> out = {7};
  std::unique_ptr<SocketDescriptor> descriptor;
  // Stays 0 if Serialize returns without throwing, which then fails the comparison below.
  uint32_t code = 0;
  try {
    client.Serialize(out, descriptor);
  } catch (const Common::Error& error) {
    code = error.GetCode();
  }
  EXPECT_EQ(code, ErrorSslGeneral);
  // The byte put in beforehand must be gone too: a failed call leaves an empty record, not the old
  // contents.
  EXPECT_TRUE(out.empty());
  // Nothing was handed over: the socket underneath still owns its
  // descriptor, which the peer sees close only when the socket goes.
  EXPECT_TRUE(!descriptor || !descriptor->IsValid());
  EXPECT_NE(client.GetImplementation(), nullptr);
  pair.Client.Socket.reset();
  char buffer[1];
  // Gives 0 once the client's descriptor is closed. Had the descriptor been kept open elsewhere,
  // the peer would see no end of the stream.
  EXPECT_EQ(pair.Server.Socket->Receive(buffer, 1, nullptr, 0, false), 0u);
}

// A TLS socket over another TLS socket writes the inner one's record, key
// and session included, before it wraps it: that copy must not go back to
// the heap as it was.
TEST(TlsSocket, SerializeOverATlsSocketLeavesNoKeyInFreedMemory) {
  Connected pair = Connect();
  ASSERT_EQ(pair.Client.Code, 0u);
  std::vector<uint8_t> handshaken;
  std::unique_ptr<SocketDescriptor> handshakenDescriptor;
  // This first connection serves only to obtain a real session. The nested sockets below never run
  // a handshake, and Serialize throws when there is no session to write.
  pair.Client.Socket->Serialize(handshaken, handshakenDescriptor);
  ASSERT_GE(handshaken.size(), 15u);
  const size_t sessionSize = Uint32At(handshaken, 11);
  ASSERT_LE(15 + sessionSize, handshaken.size());
  auto withSession = [&](Network::TlsSocketState state) {
    state.Session = SecretBytes(handshaken.data() + 15, sessionSize);
    return state;
  };
  Network::TlsSocketState innerState = withSession(StateOf(Client, 3, 0, &ClientCertificate()));
  const size_t keyMiddle = innerState.PrivateKey.size() / 2;
  // With a middle above 32, the 32 bytes that start there always lie inside the key. A key of 1200
  // bytes would give the bytes 600 to 631.
  ASSERT_GT(keyMiddle, 32u);
  std::vector<uint8_t> keyPiece(innerState.PrivateKey.data() + keyMiddle,
                                innerState.PrivateKey.data() + keyMiddle + 32);
  TlsTesting::SocketPair transport = TlsTesting::MakeSocketPair();
  // The outer state carries no key, so the key in the record comes from the inner socket alone.
  std::unique_ptr<SSLSocket> outer =
      MakeTlsSocket(withSession(StateOf(Client, 0, 0)),
                    MakeTlsSocket(std::move(innerState), std::move(transport.Ours), nullptr),
                    nullptr);
  std::vector<uint8_t> out;
  std::unique_ptr<SocketDescriptor> descriptor;
  {
    // The sample is moved in rather than copied, so the test itself frees no second copy while the
    // watch is active. The count is read before the block ends the watch.
    TlsTesting::FreedBytesWatch watch(std::move(keyPiece));
    outer->Serialize(out, descriptor);
    EXPECT_EQ(watch.Found(), 0u);
  }
  // The descriptor has to come up through both TLS layers from the transport at the bottom.
  EXPECT_TRUE(descriptor && descriptor->IsValid());
}

TEST(TlsSocket, InitOpenSslFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(InitOpenSsl);
  }
  for (std::thread& thread : threads) {
    // Each thread must be joined before the vector goes, since destroying a joinable std::thread
    // ends the process.
    thread.join();
  }
  // A full handshake afterwards shows that the library is usable after the concurrent calls.
  Connected pair = Connect();
  EXPECT_EQ(pair.Client.Code, 0u);
}

}  // namespace
}  // namespace Network
