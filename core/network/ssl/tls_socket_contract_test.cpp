// TLS sockets as their callers see them: policies, handshakes between two of
// our sockets and against a plain OpenSSL peer, and the stream slots.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "core/network/testing/socket_test_support.h"
#include "core/network/testing/trace_text_log.h"
#include "network/socket_descriptor.h"
#include "network/ssl/error_codes.h"
#include "openssl_ptr.h"
#include "ssl_socket.h"
#include "testing/assertion_log.h"
#include "testing/thrown_code.h"
#include "testing/tls_test_support.h"

namespace Network {
namespace {

using NetworkTesting::BackgroundCall;
using TlsTesting::Client;
using TlsTesting::FakeCheck;
using TlsTesting::Server;
using TlsTesting::Side;
using TlsTesting::StateOf;
using TlsTesting::Transport;

// Made on first use and kept until the program ends, so the pointers that the tests hand to
// StateOf stay valid and the tests share one certificate.
const Testing::TestCertificate& ClientRsa() {
  static const Testing::TestCertificate made = TlsTesting::MakeRsaCertificate("contract client");
  return made;
}
// The common name differs from the client's, so a subject seen by a check tells which side's
// certificate it was given.
const Testing::TestCertificate& ServerRsa() {
  static const Testing::TestCertificate made = TlsTesting::MakeRsaCertificate("contract server");
  return made;
}

// Accepts what OpenSSL rejects: every test certificate is self-signed.
std::shared_ptr<FakeCheck> Accepting() { return std::make_shared<FakeCheck>(false, true); }

// Two of our TLS sockets after both handshakes, with the descriptors under
// them (still owned by the sockets).
struct Linked {
  // A side holds either a socket with code 0 or an error code without a socket.
  Side ClientSide, ServerSide;
  // Plain numbers for shutdown, ioctl and fcntl. They must not be closed here, and they mean
  // nothing once the socket that owns them is destroyed.
  int ClientFd = -1, ServerFd = -1;
  bool Both() const { return ClientSide.Socket && ServerSide.Socket; }
};

// Builds both TLS sockets over a fresh socketpair, then runs both handshakes at once, since each
// waits for the other's messages. The checks are passed on as copies of the shared pointers, so
// the caller can still read their calls afterwards. Nothing is thrown for a Common::Error; it ends
// up as the code of the side it belongs to.
Linked Link(TlsSocketState clientState, std::shared_ptr<CheckCertificateCallback> clientCheck,
            TlsSocketState serverState, std::shared_ptr<CheckCertificateCallback> serverCheck,
            Transport transport = Transport::Tcp) {
  TlsTesting::SocketPair pair = TlsTesting::MakeSocketPair(transport);
  Linked linked;
  linked.ClientFd = pair.OursFd;
  linked.ServerFd = pair.TheirsFd;
  Side server = TlsTesting::Made(std::move(serverState), std::move(pair.Theirs), serverCheck);
  Side client = TlsTesting::Made(std::move(clientState), std::move(pair.Ours), clientCheck);
  // No handshake starts unless both sockets were made. The side that did get made is then
  // destroyed on return and reports code 0, so code 0 alone does not mean connected; Both() does.
  if (!server.Socket || !client.Socket) {
    linked.ClientSide.Code = client.Code;
    linked.ServerSide.Code = server.Code;
    return linked;
  }
  // A lambda that captured the unique_ptr itself could not be copied, so the pointer sits behind a
  // shared one and Handshake moves it out on its thread.
  auto serverSocket = std::make_shared<std::unique_ptr<SSLSocket>>(std::move(server.Socket));
  auto clientSocket = std::make_shared<std::unique_ptr<SSLSocket>>(std::move(client.Socket));
  const int serverFd = linked.ServerFd, clientFd = linked.ClientFd;
  // The second function is what ends a handshake that outlasts the bound: shutting the stream down
  // makes the blocked read return. It works on the descriptor number because the socket itself has
  // moved into the handshake.
  BackgroundCall<Side> accepting(
      [serverSocket] { return TlsTesting::Handshake(std::move(*serverSocket), Server); },
      [serverFd] { shutdown(serverFd, SHUT_RDWR); });
  BackgroundCall<Side> connecting(
      [clientSocket] { return TlsTesting::Handshake(std::move(*clientSocket), Client); },
      [clientFd] { shutdown(clientFd, SHUT_RDWR); });
  std::optional<Side> clientDone = connecting.Finish();
  std::optional<Side> serverDone = accepting.Finish();
  // An empty optional means the handshake gave no result in time. It becomes code 0xFFFFFFFF
  // without a socket, which can be mistaken neither for success nor for the codes the tests
  // expect.
  linked.ClientSide = clientDone ? std::move(*clientDone) : Side{~0u, nullptr};
  linked.ServerSide = serverDone ? std::move(*serverDone) : Side{~0u, nullptr};
  return linked;
}

// Both sides with the same policies, their own certificates and keys, and
// checks that accept.
Linked LinkWith(uint32_t certificatePolicy, uint32_t cipherPolicy,
                Transport transport = Transport::Tcp) {
  // Both states carry a certificate whatever the policy; NeedsCertificate decides by policy and
  // role which side has to present one.
  return Link(StateOf(Client, certificatePolicy, cipherPolicy, &ClientRsa()), Accepting(),
              StateOf(Server, certificatePolicy, cipherPolicy, &ServerRsa()), Accepting(),
              transport);
}

bool SendText(StreamSocket& socket, const std::string& text) {
  return socket.Send(text.data(), text.size(), nullptr, 0, nullptr, 0);
}

// The string is first sized as the receive buffer and then cut to the count returned, so a receive
// that gives 0 shows up as an empty string. With partial false the call waits for the full size.
std::string ReceiveText(StreamSocket& socket, size_t size, bool partial = false) {
  std::string text(size, '\0');
  text.resize(socket.Receive(text.data(), size, nullptr, 0, partial));
  return text;
}

// Counts what lies unread in the kernel for fd, underneath TLS, so even an alert or a ticket that
// no receive has asked for is seen. A failed ioctl gives the largest size_t, which no comparison
// with 0 can pass.
size_t WaitingBytes(int fd) {
  int waiting = -1;
  return ioctl(fd, FIONREAD, &waiting) == 0 ? static_cast<size_t>(waiting) : ~size_t{0};
}

TEST(TlsSocketContract, CertificateAndVerificationByPolicyAndRole) {
  const struct {
    uint32_t Policy;
    uint16_t Role;
    bool Certificate, Verification;
  } cases[] = {
      {0, Client, false, false}, {0, Server, false, false},
      {1, Client, true, false},  {1, Server, false, true},
      {2, Client, false, true},  {2, Server, true, false},
      {3, Client, true, true},   {3, Server, true, true},
  };
  // Collects the assertions reported while it lives, which lets the unknown policies below be
  // tried and their texts examined.
  Testing::AssertionLog assertions;
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsCertificate(c.Policy, c.Role), c.Certificate) << c.Policy << "/" << c.Role;
    EXPECT_EQ(NeedsVerification(c.Policy, c.Role), c.Verification) << c.Policy << "/" << c.Role;
  }
  EXPECT_TRUE(assertions.Take().empty());

  // 4 is the first value past the known policies, 0x100 would look like policy 0 if it were cut to
  // its low byte, and the last is the largest value the type holds.
  for (const uint32_t policy : {4u, 0x100u, 0xFFFFFFFFu}) {
    for (const uint16_t role : {Client, Server}) {
      EXPECT_FALSE(NeedsCertificate(policy, role)) << policy;
      EXPECT_FALSE(NeedsVerification(policy, role)) << policy;
      const std::vector<std::string> reported = assertions.Take();
      // One report from each of the two functions. Take also empties the log, or the count would
      // grow with each role and policy.
      ASSERT_EQ(reported.size(), 2u) << policy;
      for (const std::string& expression : reported) {
        EXPECT_NE(expression.find("wrong certificate policy supplied!"), std::string::npos)
            << expression;
      }
    }
  }
}

TEST(TlsSocketContract, CipherListByPolicyAndOrder) {
  const struct {
    uint32_t Policy;
    bool Aes256First;
    const char* List;
  } cases[] = {
      {0, false, nullptr},
      {0, true, nullptr},
      {1, false, "ADH-AES128-SHA:ADH-AES256-SHA"},
      {1, true, "ADH-AES256-SHA:ADH-AES128-SHA"},
      // The lists that verify their peer never let an anonymous suite in.
      {2, false, "AES128:AES256:!ADH:ALL:!aNULL"},
      {2, true, "AES256:AES128:!ADH:ALL:!aNULL"},
      {3, false, "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA:ALL:!aNULL"},
      {3, true, "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:ALL:!aNULL"},
      {4, false, nullptr},
      {4, true, nullptr},
      {0xFFFFFFFF, false, nullptr},
  };
  for (const auto& c : cases) {
    const char* list = CipherListOf(c.Policy, c.Aes256First);
    // A null List in the table stands for a policy without a list of its own, where the connection
    // keeps what it has.
    if (!c.List) {
      EXPECT_EQ(list, nullptr) << c.Policy << "/" << c.Aes256First;
    } else {
      ASSERT_NE(list, nullptr) << c.Policy;
      EXPECT_STREQ(list, c.List) << c.Policy << "/" << c.Aes256First;
    }
  }
}

TEST(TlsSocketContract, HandshakeBetweenOurSocketsByPolicy) {
  // Without a server certificate only the anonymous suites of cipher policy
  // 1 run. An anonymous server never asks for the client's certificate, so
  // where the server must verify its peer (certificate policies 1 and 3)
  // policy 1 fails. Where only the client verifies (policy 2) the anonymous
  // suite shows it nothing to check.
  const struct {
    // For example, row 0/0 fails because policy 0 lets neither side load a certificate and the
    // default suites leave the server nothing to authenticate with. Row 2/0 differs in the
    // certificate policy alone: the server now presents its certificate, the client verifies it,
    // and the handshake succeeds.
    uint32_t CertificatePolicy, CipherPolicy;
    bool Connects;
    bool ClientChecks, ServerChecks;
  } cases[] = {
      {0, 0, false, false, false}, {0, 1, true, false, false},
      {0, 2, false, false, false}, {0, 3, false, false, false},
      {1, 0, false, false, false}, {1, 1, false, false, false},
      {1, 2, false, false, false}, {1, 3, false, false, false},
      {2, 0, true, true, false},   {2, 1, true, false, false},
      {2, 2, true, true, false},   {2, 3, true, true, false},
      {3, 0, true, true, true},    {3, 1, false, false, false},
      {3, 2, true, true, true},    {3, 3, true, true, true},
  };
  for (const auto& c : cases) {
    const std::string label = "certificate policy " + std::to_string(c.CertificatePolicy) +
                              ", cipher policy " + std::to_string(c.CipherPolicy);
    // New checks for each row, so that the calls counted below come from this handshake alone.
    auto clientCheck = Accepting();
    auto serverCheck = Accepting();
    const Linked linked =
        Link(StateOf(Client, c.CertificatePolicy, c.CipherPolicy, &ClientRsa()), clientCheck,
             StateOf(Server, c.CertificatePolicy, c.CipherPolicy, &ServerRsa()), serverCheck);
    if (!c.Connects) {
      // The pair of codes also shows that the failure came from the handshakes: had one socket
      // failed to be made, Link would have left code 0 on the other side.
      EXPECT_EQ(linked.ClientSide.Code, ErrorSslServerName) << label;
      EXPECT_EQ(linked.ServerSide.Code, ErrorSslAccept) << label;
      continue;
    }
    ASSERT_EQ(linked.ClientSide.Code, 0u) << label;
    ASSERT_EQ(linked.ServerSide.Code, 0u) << label;
    ASSERT_TRUE(linked.Both()) << label;
    // The certificates are self-signed, so a side that verifies one is sure to consult its check.
    // An empty call list therefore means that nothing was verified on that side.
    EXPECT_EQ(!clientCheck->Calls().empty(), c.ClientChecks) << label;
    EXPECT_EQ(!serverCheck->Calls().empty(), c.ServerChecks) << label;
    // One message each way proves that both directions work after the handshake; the differing
    // lengths keep the two from being confused.
    ASSERT_TRUE(SendText(*linked.ClientSide.Socket, "ping")) << label;
    EXPECT_EQ(ReceiveText(*linked.ServerSide.Socket, 4), "ping") << label;
    ASSERT_TRUE(SendText(*linked.ServerSide.Socket, "pong!")) << label;
    EXPECT_EQ(ReceiveText(*linked.ClientSide.Socket, 5), "pong!") << label;
  }
}

TEST(TlsSocketContract, HandshakeBetweenDifferentCipherPolicies) {
  const struct {
    // In row 1 against 2 the client offers nothing but ADH suites while the server's list ends in
    // !aNULL, so no suite is shared. In 3 against 0 the server keeps OpenSSL's default list, which
    // has suites in common with the client's ALL.
    uint32_t ClientCipher, ServerCipher;
    bool Connects;
  } cases[] = {
      // The anonymous side speaks nothing else.
      {1, 2, false},
      {2, 1, false},
      {1, 0, false},
      {3, 0, true},
      {0, 2, true},
      {2, 3, true},
  };
  for (const auto& c : cases) {
    const std::string label =
        std::to_string(c.ClientCipher) + " against " + std::to_string(c.ServerCipher);
    const Linked linked = Link(StateOf(Client, 2, c.ClientCipher, &ClientRsa()), Accepting(),
                               StateOf(Server, 2, c.ServerCipher, &ServerRsa()), Accepting());
    EXPECT_EQ(linked.Both(), c.Connects) << label;
    if (!c.Connects) {
      EXPECT_EQ(linked.ClientSide.Code, ErrorSslServerName) << label;
      EXPECT_EQ(linked.ServerSide.Code, ErrorSslAccept) << label;
    }
  }
}

TEST(TlsSocketContract, TheCheckDecidesOnTheSelfSignedPeer) {
  const struct {
    const char* Name;
    bool Optional, Answer;
    bool Connects;
  } cases[] = {
      {"mandatory, accepting", false, true, true},
      {"mandatory, rejecting", false, false, false},
      {"optional, accepting", true, true, true},
      {"optional, rejecting", true, false, false},
  };
  for (const auto& c : cases) {
    // Four combinations, of which the answer alone decides the outcome: being optional does not
    // let a rejected certificate through.
    auto check = std::make_shared<FakeCheck>(c.Optional, c.Answer);
    // Under policy 2 the client needs no certificate and the server verifies nothing, so the
    // client state is bare and the server gets no check.
    const Linked linked = Link(StateOf(Client, 2, 2), check,
                               StateOf(Server, 2, 2, &ServerRsa()), nullptr);
    EXPECT_EQ(linked.Both(), c.Connects) << c.Name;
    if (!c.Connects) {
      EXPECT_EQ(linked.ClientSide.Code, ErrorSslServerName) << c.Name;
    }
    // OpenSSL rejects the self-signed certificate, so every kind of check
    // sees it, as not verified, at the depth OpenSSL reports.
    const std::vector<FakeCheck::Call> calls = check->Calls();
    // An assertion rather than an expectation, because indexing an empty vector below would be
    // undefined.
    ASSERT_FALSE(calls.empty()) << c.Name;
    EXPECT_EQ(calls[0].Info.Status, VerifyStatus::NotVerified) << c.Name;
    EXPECT_EQ(calls[0].Info.Error, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) << c.Name;
    // Depth 0 is the peer's own certificate; issuers would be counted from 1 upwards.
    EXPECT_EQ(calls[0].Info.Depth, 0) << c.Name;
    // Searches for the name within the subject, so the test does not depend on how the rest of the
    // subject is written.
    EXPECT_NE(calls[0].Subject.find(u"contract server"), String::npos) << c.Name;
  }
}

TEST(TlsSocketContract, NoCheckRejectsTheSelfSignedPeer) {
  // The same states as in the test before, with null in place of the client's check: OpenSSL's own
  // verdict then stands, and the client's refusal ends the server's handshake as well.
  const Linked linked =
      Link(StateOf(Client, 2, 2), nullptr, StateOf(Server, 2, 2, &ServerRsa()), nullptr);
  EXPECT_EQ(linked.ClientSide.Code, ErrorSslServerName);
  EXPECT_EQ(linked.ServerSide.Code, ErrorSslAccept);
}

TEST(TlsSocketContract, TheServerVerifiesTheClientWhereThePolicySays) {
  // Policy 3: the client presents its certificate too and the server checks
  // it; a server check that rejects fails the server's handshake.
  for (const bool answer : {true, false}) {
    // The client's own check accepts in both rounds, so the server's answer is the one thing that
    // varies.
    auto serverCheck = std::make_shared<FakeCheck>(false, answer);
    const Linked linked = Link(StateOf(Client, 3, 2, &ClientRsa()), Accepting(),
                               StateOf(Server, 3, 2, &ServerRsa()), serverCheck);
    // No client code is expected for the rejecting round: in TLS 1.3 a client can finish its
    // handshake before the server has judged the client's certificate.
    EXPECT_EQ(linked.Both(), answer) << answer;
    const std::vector<FakeCheck::Call> calls = serverCheck->Calls();
    ASSERT_FALSE(calls.empty()) << answer;
    EXPECT_NE(calls[0].Subject.find(u"contract client"), String::npos);
  }
}

TEST(TlsSocketContract, AClientWithoutCertificateFailsAServerThatVerifies) {
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT on the verifying server.
  const Linked linked = Link(StateOf(Client, 2, 2), Accepting(),
                             StateOf(Server, 3, 2, &ServerRsa()), Accepting());
  EXPECT_FALSE(linked.Both());
  EXPECT_EQ(linked.ServerSide.Code, ErrorSslAccept);
}

TEST(TlsSocketContract, KeysThatCannotServeFailAsTheirKindSays) {
  // A key of another certificate does not match (the RSA test key is shared,
  // an EC key is made for each certificate).
  const Testing::TestCertificate other = Testing::MakeCertificate({});
  // The mismatch is found while the socket is being made, in SetPrivateKeyToSslContext, so no
  // handshake and no second TLS socket are needed.
  EXPECT_EQ(TlsTesting::Made(StateOf(Server, 2, 2, &ServerRsa(), other.Key.get()),
                             TlsTesting::MakeSocketPair().Ours, nullptr)
                .Code,
            ErrorSslKeyMismatch);
  // A certificate without its key blob is not loaded: the socket is made,
  // but has nothing to present.
  TlsSocketState noKey = StateOf(Server, 2, 2);
  noKey.Certificate = ServerRsa().Der();
  const Linked linked = Link(StateOf(Client, 2, 2), Accepting(), std::move(noKey), nullptr);
  EXPECT_EQ(linked.ServerSide.Code, ErrorSslAccept);
  EXPECT_EQ(linked.ClientSide.Code, ErrorSslServerName);
}

TEST(TlsSocketContract, SendWritesTheThreeBuffersInTurn) {
  const Linked linked = LinkWith(2, 2);
  ASSERT_TRUE(linked.Both());
  StreamSocket& client = *linked.ClientSide.Socket;
  StreamSocket& server = *linked.ServerSide.Socket;
  // Empty parts are passed as a null pointer with size 0, in each of the three positions, and must
  // be skipped without ending the send early.
  const struct {
    const char* Name;
    std::string First, Second, Third;
  } cases[] = {
      {"three", "abc", "de", "fghi"},
      {"empty middle", "abc", "", "xyz"},
      {"only the last", "", "", "tail"},
      {"only the first", "head", "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.Send(c.First.empty() ? nullptr : c.First.data(), c.First.size(),
                            c.Second.empty() ? nullptr : c.Second.data(), c.Second.size(),
                            c.Third.empty() ? nullptr : c.Third.data(), c.Third.size()))
        << c.Name;
    const std::string all = c.First + c.Second + c.Third;
    // Row "three" sends 3 + 2 + 4 bytes and expects \"abcdefghi\". The receive waits for the full
    // 9 bytes, so it does not matter how many records they came in.
    EXPECT_EQ(ReceiveText(server, all.size()), all) << c.Name;
  }
  // A large buffer in one call arrives whole.
  const std::string big(300000, 'b');
  // The receive runs beside the send because the send can fill the socket buffers and then has to
  // wait until somebody reads.
  BackgroundCall<std::string> receiving([&] { return ReceiveText(server, big.size()); },
                                        [&] { server.Interrupt(); });
  // The second buffer marks the end of the first: if a byte of the large one were lost or doubled,
  // the '!' would not be the next byte read after it.
  EXPECT_TRUE(client.Send(big.data(), big.size(), "!", 1, nullptr, 0));
  const std::optional<std::string> received = receiving.Finish();
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 300000-byte strings.
  EXPECT_TRUE(received && *received == big);
  EXPECT_EQ(ReceiveText(server, 1), "!");
}

TEST(TlsSocketContract, ReceiveFillsTheBuffersAsPartialAsks) {
  const Linked linked = LinkWith(2, 2);
  ASSERT_TRUE(linked.Both());
  StreamSocket& client = *linked.ClientSide.Socket;
  StreamSocket& server = *linked.ServerSide.Socket;

  // Partial: what one TLS record brought.
  ASSERT_TRUE(SendText(client, "hello"));
  // Asks for up to 100 bytes and returns with the 5 that are there instead of waiting for the
  // rest.
  EXPECT_EQ(ReceiveText(server, 100, true), "hello");

  // Partial with two buffers: the first is full, so what is left of the
  // record goes into the second.
  ASSERT_TRUE(SendText(client, "hello"));
  char first[2] = {}, second[10] = {};
  // Two bytes fill the first buffer and the remaining three go to the second, which makes 5 in
  // all; the other seven places stay untouched.
  ASSERT_EQ(server.Receive(first, sizeof first, second, sizeof second, true), 5u);
  EXPECT_EQ(std::string(first, 2), "he");
  EXPECT_EQ(std::string(second, 3), "llo");

  // Not partial: both buffers full, across records.
  ASSERT_TRUE(SendText(client, "abcde"));
  ASSERT_TRUE(SendText(client, "fghijklm"));
  char head[3] = {}, tail[10] = {};
  // The records hold 5 and 8 bytes and the buffers 3 and 10. The border between the records thus
  // falls inside the second buffer, which gets \"de\" from one record and \"fghijklm\" from the
  // next.
  ASSERT_EQ(server.Receive(head, sizeof head, tail, sizeof tail, false), 13u);
  EXPECT_EQ(std::string(head, 3), "abc");
  EXPECT_EQ(std::string(tail, 10), "defghijklm");

  // A second buffer of size 0 is not read.
  ASSERT_TRUE(SendText(client, "xyz"));
  char only[3] = {};
  EXPECT_EQ(server.Receive(only, sizeof only, tail, 0, false), 3u);
  EXPECT_EQ(std::string(only, 3), "xyz");
}

TEST(TlsSocketContract, AReceiveCutShortByTheEndOfTheStreamGivesZero) {
  Linked linked = LinkWith(2, 2);
  ASSERT_TRUE(linked.Both());
  // Over a socketpair the record is at the peer once Send returns; then the
  // stream ends under it.
  ASSERT_TRUE(SendText(*linked.ClientSide.Socket, "four"));
  // Destroying the client's socket closes its descriptor, which the server sees as the end of the
  // stream behind the record already sent.
  linked.ClientSide.Socket.reset();
  // Four of the ten bytes do arrive, yet the result is 0 and not 4: a caller that asked for whole
  // buffers gets no count for a part of them. The partial receive after it finds nothing but the
  // end of the stream.
  EXPECT_EQ(ReceiveText(*linked.ServerSide.Socket, 10), "");
  EXPECT_EQ(ReceiveText(*linked.ServerSide.Socket, 10, true), "");
}

TEST(TlsSocketContract, ShutdownSendLeavesNoConnection) {
  Linked linked = LinkWith(2, 2);
  ASSERT_TRUE(linked.Both());
  SSLSocket& client = *linked.ClientSide.Socket;
  // The baseline for the checks below: nothing from the client is left over from the handshake, so
  // a byte counted later could come only from ShutdownSend or the late send.
  ASSERT_EQ(WaitingBytes(linked.ServerFd), 0u);
  client.ShutdownSend();
  // No close alert: nothing reaches the peer, and its stream stays open.
  EXPECT_EQ(WaitingBytes(linked.ServerFd), 0u);

  // These calls run on the test's own thread without a bound, so they must fail at once; a receive
  // that went on to the transport would hang here, as the peer sends nothing.
  EXPECT_FALSE(SendText(client, "late"));
  EXPECT_EQ(ReceiveText(client, 4), "");
  EXPECT_EQ(ReceiveText(client, 4, true), "");
  EXPECT_EQ(WaitingBytes(linked.ServerFd), 0u);

  // Nothing to hand over: the socket underneath keeps its descriptor.
  std::vector<uint8_t> out{0xEE};
  std::unique_ptr<SocketDescriptor> holder;
  // Caught here instead of through ThrownCode because the error's text is checked along with its
  // code.
  try {
    client.Serialize(out, holder);
    ADD_FAILURE() << "Serialize after ShutdownSend did not throw";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), ErrorSslGeneral);
    EXPECT_EQ(error.GetText(), u"Failed to serialize SSL session.");
  }
  // No holder and a holder without a valid descriptor both mean that nothing was handed over.
  EXPECT_TRUE(!holder || !holder->IsValid());
  // F_GETFD fails on a closed descriptor, so this shows that the failed Serialize left the
  // client's one open.
  EXPECT_NE(fcntl(linked.ClientFd, F_GETFD), -1);
  EXPECT_EQ(client.GetType(), SocketType::Tcp);
  EXPECT_NE(client.GetImplementation(), nullptr);
  // Destroying the socket closes the descriptor: the peer sees the end.
  linked.ClientSide.Socket.reset();
  EXPECT_EQ(ReceiveText(*linked.ServerSide.Socket, 4), "");
}

TEST(TlsSocketContract, ShutdownSendDoesNotWaitForABlockedReceive) {
  // Depends on the rule of TlsConnection that no thread holds the connection lock while it waits
  // in the transport. If the receive kept that lock, releasing the connection would block until
  // the peer sent something.
  Linked linked = LinkWith(2, 2);
  ASSERT_TRUE(linked.Both());
  SSLSocket& client = *linked.ClientSide.Socket;
  const int clientFd = linked.ClientFd;
  // The way out is a shutdown of the raw descriptor and not a call on the socket under test, so it
  // works even if that socket's locks are stuck.
  BackgroundCall<std::string> receiving([&] { return ReceiveText(client, 4); },
                                        [clientFd] { shutdown(clientFd, SHUT_RDWR); });
  // Let the receive reach its wait in the transport.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The call returns true so that Finish has a value to give; an empty optional then means that
  // ShutdownSend did not come back in time.
  BackgroundCall<bool> shutting([&] { client.ShutdownSend(); return true; },
                                [clientFd] { shutdown(clientFd, SHUT_RDWR); });
  const std::optional<bool> shut = shutting.Finish();
  EXPECT_TRUE(shut) << "ShutdownSend waited for the receive to leave";
  // The peer ends the stream; the receive leaves without touching a freed
  // connection.
  linked.ServerSide.Socket.reset();
  const std::optional<std::string> received = receiving.Finish();
  // Checks that the receive came back at all, whatever it returned.
  EXPECT_TRUE(received);
  EXPECT_FALSE(SendText(client, "late"));
  EXPECT_EQ(ReceiveText(client, 4), "");
}

TEST(TlsSocketContract, SendAndReceiveRunAtOnceInBothDirections) {
  // Each side sends more than the transport buffers while it receives as
  // much, so a lock held across a wait in the transport would stop them.
  Linked linked = LinkWith(2, 2);
  ASSERT_TRUE(linked.Both());
  StreamSocket& client = *linked.ClientSide.Socket;
  StreamSocket& server = *linked.ServerSide.Socket;
  // 2 << 20 is 2097152 bytes each way. Different letters make data that turned up on the wrong
  // side visible.
  const std::string up(2 << 20, 'u'), down(2 << 20, 'd');
  const int clientFd = linked.ClientFd, serverFd = linked.ServerFd;
  // Shuts both ends, because with four calls depending on one another a single stuck one can hold
  // up the rest. The numbers are captured by value, so each call has its own copy.
  auto stop = [clientFd, serverFd] {
    shutdown(clientFd, SHUT_RDWR);
    shutdown(serverFd, SHUT_RDWR);
  };
  // Both receives are started before the sends, and all four calls overlap. Waiting for the sends
  // first below is fine because the receives drain them on threads of their own.
  BackgroundCall<std::string> serverReceives([&] { return ReceiveText(server, up.size()); }, stop);
  BackgroundCall<std::string> clientReceives([&] { return ReceiveText(client, down.size()); },
                                             stop);
  BackgroundCall<bool> serverSends([&] { return SendText(server, down); }, stop);
  BackgroundCall<bool> clientSends([&] { return SendText(client, up); }, stop);
  EXPECT_EQ(clientSends.Finish(), std::optional<bool>(true));
  EXPECT_EQ(serverSends.Finish(), std::optional<bool>(true));
  const std::optional<std::string> atServer = serverReceives.Finish();
  const std::optional<std::string> atClient = clientReceives.Finish();
  // Both optionals must hold a value before they are dereferenced below.
  ASSERT_TRUE(atServer && atClient);
  EXPECT_TRUE(*atServer == up);
  EXPECT_TRUE(*atClient == down);
}

TEST(TlsSocketContract, InterruptWakesABlockedReceive) {
  Linked linked = LinkWith(2, 2);
  ASSERT_TRUE(linked.Both());
  SSLSocket& server = *linked.ServerSide.Socket;
  const int serverFd = linked.ServerFd;
  BackgroundCall<std::string> receiving([&] { return ReceiveText(server, 4); },
                                        [serverFd] { shutdown(serverFd, SHUT_RDWR); });
  // Gives the receive time to reach its wait, so that the interrupt meets a blocked thread and not
  // one that has yet to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server.Interrupt());
  // Woken by the interrupt, not by the shutdown of the bound.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(receiving.Finish(), std::optional<std::string>(""));
  // A receive ended by the shutdown would give an empty string too, so the elapsed time is what
  // tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - started, NetworkTesting::Bound);
}

TEST(TlsSocketContract, TypeAndImplementationAreThoseUnderneath) {
  const struct {
    Transport Under;
    SocketType Type;
    bool HasImplementation;
  } cases[] = {
      {Transport::Tcp, SocketType::Tcp, true},
      {Transport::Pipe, SocketType::Pipe, false},
  };
  for (const auto& c : cases) {
    // The transport chosen applies to the client, since MakeSocketPair varies its first end and
    // puts the second on a TCP socket.
    const Linked linked = Link(StateOf(Client, 2, 2), Accepting(),
                               StateOf(Server, 2, 2, &ServerRsa()), nullptr, c.Under);
    ASSERT_TRUE(linked.Both()) << static_cast<int>(c.Type);
    for (SSLSocket* socket : {linked.ClientSide.Socket.get(), linked.ServerSide.Socket.get()}) {
      // The server side sits on a TCP socket in either case.
      const bool overTransport = socket == linked.ClientSide.Socket.get();
      EXPECT_EQ(socket->GetType(), overTransport ? c.Type : SocketType::Tcp);
      // Over a pipe there is no socket implementation to return, so null is the right answer there
      // and not a failure.
      EXPECT_EQ(socket->GetImplementation() != nullptr,
                overTransport ? c.HasImplementation : true);
    }
    ASSERT_TRUE(SendText(*linked.ClientSide.Socket, "over"));
    EXPECT_EQ(ReceiveText(*linked.ServerSide.Socket, 4), "over");
  }
}

TEST(TlsSocketContract, TheAnonymousPolicyIsTracedAsAWarning) {
  // The log has to exist before Link runs, because the warning is traced when MakeTlsContext
  // builds a context and not when data is sent.
  NetworkTesting::TraceTextLog log;
  const Linked linked = LinkWith(0, 1);
  ASSERT_TRUE(linked.Both());
  bool warned = false;
  for (const auto& text : log.Take()) {
    // Matches the level and facility that MakeTlsContext passes for cipher policy 1; the wording
    // is left open, and other traces in the log do no harm.
    warned = warned || (text.Level == 3 && text.Facility == 3);
  }
  EXPECT_TRUE(warned);
}

// A plain OpenSSL client over fd, run against one of our servers.
struct RawClientCase {
  const char* Name;
  uint32_t ServerCertificatePolicy, ServerCipherPolicy;
  // Equal limits pin the client to one protocol version. Rows that offer anonymous suites need
  // security level 0, or the client itself would drop those suites and the server's refusal would
  // not be tested.
  int MinVersion, MaxVersion, SecurityLevel;
  // Null leaves the client's default list in place, as in the TLS 1.3 rows, whose suites this list
  // does not govern.
  const char* CipherList;  // TLS 1.2 and below
  bool Connects;
  int DhBits;  // of the server's ephemeral key, 0 where none is looked at
};

struct RawClientResult {
  // Connected says that the client's own handshake returned success, Confirmed that the server's
  // byte came through as well. The second is the stronger, since the client may finish first.
  bool Connected = false;
  bool Confirmed = false;
  std::string Cipher;
  int DhBits = 0;
};

// Connects, records the suite and the server's ephemeral key, waits for the confirming byte, and
// then runs after, if there is one, on the live connection. It blocks on fd, so the server has to
// run on another thread. On each way out it shuts the stream down but leaves the descriptor open
// for its owner to close.
RawClientResult RunRawClient(int fd, const RawClientCase& c,
                             const std::function<void(SSL*)>& after = {}) {
  RawClientResult result;
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(context.get(), c.MinVersion);
  SSL_CTX_set_max_proto_version(context.get(), c.MaxVersion);
  SSL_CTX_set_security_level(context.get(), c.SecurityLevel);
  if (c.CipherList && SSL_CTX_set_cipher_list(context.get(), c.CipherList) != 1) {
    ERR_clear_error();
    // Without this the server would go on waiting for a hello that is not coming.
    shutdown(fd, SHUT_RDWR);
    return result;
  }
  SslPtr ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) == 1) {
    result.Connected = true;
    result.Cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
    EVP_PKEY* key = nullptr;
    if (SSL_get_peer_tmp_key(ssl.get(), &key) == 1) {
      // An ECDHE suite has an ephemeral key as well, but of another type, so DhBits stays 0 for
      // it.
      if (EVP_PKEY_get_base_id(key) == EVP_PKEY_DH) {
        result.DhBits = EVP_PKEY_get_bits(key);
      }
      // SSL_get_peer_tmp_key hands over a reference of the caller's own, which has to be freed.
      EVP_PKEY_free(key);
    }
    // The server's handshake is over (its TLS 1.3 tickets written) once
    // its byte arrives.
    char byte = 0;
    result.Confirmed = SSL_read(ssl.get(), &byte, 1) == 1 && byte == '!';
    if (after) {
      after(ssl.get());
    }
  }
  // OpenSSL's error queue belongs to the thread, so entries of a failed handshake would otherwise
  // remain for whatever this thread does next.
  ERR_clear_error();
  shutdown(fd, SHUT_RDWR);
  return result;
}

struct OurServer {
  std::unique_ptr<SSLSocket> Socket;
  NetworkTesting::Descriptor Peer;
  int Fd = -1;
};

OurServer MakeOurServer(uint32_t certificatePolicy, uint32_t cipherPolicy) {
  NetworkTesting::ConnectedPair pair =
      NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
  OurServer made;
  // Has to be read before Release gives the descriptor away below. The number serves for shutdown,
  // while the TLS socket owns the descriptor.
  made.Fd = pair.Ours.Get();
  made.Peer = std::move(pair.Peer);
  // No check is needed: the tests use certificate policies 0 and 2, under which a server does not
  // verify its client.
  made.Socket = MakeTlsSocket(StateOf(Server, certificatePolicy, cipherPolicy, &ServerRsa()),
                              CreateInterruptibleSocket(pair.Ours.Release()), nullptr);
  return made;
}

// The server's handshake, then the byte '!' that tells the plain client it
// is over; a failed handshake ends the stream instead.
uint32_t AcceptAndConfirm(SSLSocket& socket, int fd) {
  const uint32_t code = Testing::ThrownCode([&] { socket.Accept(); });
  if (code != 0 || !SendText(socket, "!")) {
    shutdown(fd, SHUT_RDWR);
  }
  return code;
}

TEST(TlsSocketContract, WhatAPlainPeerCanNegotiateByCipherPolicy) {
  const int tls12 = TLS1_2_VERSION, tls13 = TLS1_3_VERSION;
  // The TLS 1.3 row of the anonymous policy fails because its context is capped at TLS 1.2. The
  // first DHE row and the DHE row of policy 2 differ in the server's cipher policy alone: policy 2
  // gets no DH parameters, so the suite cannot run although ALL admits it, while under policy 0 it
  // runs with a 2048-bit key.
  const RawClientCase cases[] = {
      {"anonymous policy, its first suite", 0, 1, tls12, tls12, 0,
       "ADH-AES128-SHA:ADH-AES256-SHA", true, 2048},
      {"anonymous policy, only TLS 1.3", 0, 1, tls13, tls13, 0, nullptr, false, 0},
      {"anonymous policy, a suite not listed", 0, 1, tls12, tls12, 0, "ADH-AES128-GCM-SHA256",
       false, 0},
      {"default list, DHE", 2, 0, tls12, tls12, 1, "DHE-RSA-AES128-GCM-SHA256", true, 2048},
      {"default list, no anonymous suite", 2, 0, tls12, tls12, 0, "ADH-AES128-SHA", false, 0},
      {"default list, TLS 1.3", 2, 0, tls13, tls13, 1, nullptr, true, 0},
      {"policy 2, no DH parameters", 2, 2, tls12, tls12, 1, "DHE-RSA-AES128-GCM-SHA256", false,
       0},
      {"policy 2, ECDHE", 2, 2, tls12, tls12, 1, "ECDHE-RSA-AES128-GCM-SHA256", true, 0},
      {"policy 2, no anonymous suite", 2, 2, tls12, tls12, 0,
       "ADH-AES128-SHA:AECDH-AES128-SHA:ADH-AES256-GCM-SHA384", false, 0},
      {"policy 2, TLS 1.3", 2, 2, tls13, tls13, 1, nullptr, true, 0},
      {"policy 3, DHE", 2, 3, tls12, tls12, 1, "DHE-RSA-AES128-SHA", true, 2048},
      {"policy 3, no anonymous suite", 2, 3, tls12, tls12, 0, "ADH-AES128-SHA:AECDH-AES128-SHA",
       false, 0},
      {"policy 3, TLS 1.3", 2, 3, tls13, tls13, 1, nullptr, true, 0},
  };
  for (const RawClientCase& c : cases) {
    OurServer server = MakeOurServer(c.ServerCertificatePolicy, c.ServerCipherPolicy);
    ASSERT_TRUE(server.Socket) << c.Name;
    const int serverFd = server.Fd, peerFd = server.Peer.Get();
    // The server is captured by reference, which holds because both calls are finished before this
    // round's server is destroyed.
    BackgroundCall<uint32_t> accepting([&] { return AcceptAndConfirm(*server.Socket, serverFd); },
                                       [serverFd] { shutdown(serverFd, SHUT_RDWR); });
    BackgroundCall<RawClientResult> connecting([&] { return RunRawClient(peerFd, c); },
                                               [peerFd] { shutdown(peerFd, SHUT_RDWR); });
    const std::optional<RawClientResult> client = connecting.Finish();
    const std::optional<uint32_t> accepted = accepting.Finish();
    ASSERT_TRUE(client && accepted) << c.Name;
    EXPECT_EQ(client->Connected, c.Connects) << c.Name;
    EXPECT_EQ(client->Confirmed, c.Connects) << c.Name;
    EXPECT_EQ(*accepted, c.Connects ? 0u : ErrorSslAccept) << c.Name;
    if (c.Connects && c.CipherList && c.MaxVersion == tls12) {
      // The expected name is the start of the client's list, cut to the length of the suite in
      // use. For \"ADH-AES128-SHA:ADH-AES256-SHA\" and a 14-character name that is
      // \"ADH-AES128-SHA\", so the first suite listed has to win.
      EXPECT_EQ(client->Cipher, std::string(c.CipherList).substr(0, client->Cipher.size()))
          << c.Name;
    }
    if (c.DhBits) {
      EXPECT_EQ(client->DhBits, c.DhBits) << c.Name;
    }
  }
}

TEST(TlsSocketContract, APeerCannotRenegotiate) {
  OurServer server = MakeOurServer(2, 2);
  const int serverFd = server.Fd, peerFd = server.Peer.Get();
  BackgroundCall<std::string> serving(
      [&] {
        AcceptAndConfirm(*server.Socket, serverFd);
        // Read on, so that the server sees the peer's new hello.
        return ReceiveText(*server.Socket, 4);
      },
      [serverFd] { shutdown(serverFd, SHUT_RDWR); });
  // Pinned to TLS 1.2 because TLS 1.3 has no renegotiation that could be tried.
  const RawClientCase c{"renegotiation", 2, 2, TLS1_2_VERSION, TLS1_2_VERSION, 1,
                        "ECDHE-RSA-AES128-GCM-SHA256", true, 0};
  // The value that remains when the handshake is never tried again; the last check uses it to tell
  // a refused renegotiation from one that did not start.
  int renegotiated = -2;
  // Runs on the test's thread while the server serves on its own. The callback comes after the '!'
  // was read, so the first handshake is over on both sides before the client asks for another.
  const RawClientResult client = RunRawClient(peerFd, c, [&](SSL* ssl) {
    if (SSL_renegotiate(ssl) == 1) {
      // Answered by the server's read in progress.
      renegotiated = SSL_do_handshake(ssl);
    }
  });
  EXPECT_TRUE(client.Connected);
  // RunRawClient has shut the stream down by now, so the server's pending read ends and this wait
  // is short.
  serving.Finish();
  // Success is the value 1; zero and negative results both count as refused.
  EXPECT_NE(renegotiated, 1);
  EXPECT_NE(renegotiated, -2) << "the client could not start a renegotiation";
}

}  // namespace
}  // namespace Network
