#pragma once

// TLS sockets for the tests: states with test certificates and key blobs,
// connected socket pairs, a handshake run on a thread of its own, fake
// certificate checks, and a raw OpenSSL peer over the other descriptor.

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "certificate_object_impl.h"
#include "common/error.h"
#include "network/interruptible_socket.h"
#include "network/pipe_socket.h"
#include "network/ssl/certificate.h"
#include "network/ssl/check_certificate.h"
#include "ssl_socket.h"
#include "core/network/testing/socket_test_support.h"
#include "testing/test_certificates.h"

namespace TlsTesting {

inline constexpr uint16_t Client = 0;
inline constexpr uint16_t Server = 1;

// The key blob of a test certificate's key: key type, then DER.
inline Network::SecretBytes KeyBlobOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int size = i2d_PrivateKey(key, &der);
  std::vector<uint8_t> blob;
  if (size > 0) {
    Network::MakeKeyData(der, static_cast<size_t>(size),
                         Network::EVP2KeyType(EVP_PKEY_get_base_id(key)))
        ->CopyDataTo(blob);
  }
  OPENSSL_clear_free(der, size > 0 ? static_cast<size_t>(size) : 0);
  return Network::SecretBytes(blob.data(), blob.size());
}

inline Network::TlsSocketState StateOf(uint16_t role, uint32_t certificatePolicy,
                                       uint32_t cipherPolicy,
                                       const Testing::TestCertificate* own = nullptr,
                                       EVP_PKEY* key = nullptr) {
  Network::TlsSocketState state;
  state.Role = role;
  state.CertificatePolicy = certificatePolicy;
  state.CipherPolicy = cipherPolicy;
  if (own) {
    state.Certificate = own->Der();
    state.PrivateKey = KeyBlobOf(key ? key : own->Key.get());
  }
  return state;
}

// A self-signed RSA certificate, so that the DHE-RSA suites can run.
inline Testing::TestCertificate MakeRsaCertificate(const std::string& name) {
  Testing::CertificateSpec spec;
  spec.CommonName = name;
  spec.Key = Testing::TestKeyKind::Rsa;
  return Testing::MakeCertificate(spec);
}

// Two connected stream sockets over a socketpair; the raw descriptor numbers
// are kept for shutting a stuck test down.
struct SocketPair {
  std::unique_ptr<Network::StreamSocket> Ours, Theirs;
  int OursFd = -1, TheirsFd = -1;
};

enum class Transport { Tcp, Pipe };

inline SocketPair MakeSocketPair(Transport transport = Transport::Tcp) {
  NetworkTesting::ConnectedPair pair = NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
  SocketPair made;
  made.OursFd = pair.Ours.Get();
  made.TheirsFd = pair.Peer.Get();
  if (transport == Transport::Tcp) {
    made.Ours = CreateInterruptibleSocket(pair.Ours.Release());
  } else {
    made.Ours = CreatePipeSocket(CreatePipeFromDescriptor(pair.Ours.Release()));
  }
  made.Theirs = CreateInterruptibleSocket(pair.Peer.Release());
  return made;
}

// Our TCP socket over one end of a socketpair, the other end left raw (and
// blocking) for an OpenSSL peer of its own.
struct RawPeerPair {
  std::unique_ptr<Network::StreamSocket> Ours;
  NetworkTesting::Descriptor Peer;
};

inline RawPeerPair MakeRawPeerPair() {
  NetworkTesting::ConnectedPair pair =
      NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
  return {CreateInterruptibleSocket(pair.Ours.Release()), std::move(pair.Peer)};
}

// A socket after its handshake, or the code its handshake (or construction)
// threw. A failed socket is destroyed at once, which closes its descriptor,
// so that the peer's handshake ends too.
struct Side {
  uint32_t Code = 0;
  std::unique_ptr<Network::SSLSocket> Socket;
};

inline Side Handshake(std::unique_ptr<Network::SSLSocket> socket, uint16_t role) {
  try {
    role == Client ? socket->Connect() : socket->Accept();
    return {0, std::move(socket)};
  } catch (const Common::Error& error) {
    return {error.GetCode(), nullptr};
  }
}

inline Side Made(Network::TlsSocketState state, std::unique_ptr<Network::StreamSocket> wrapped,
                 std::shared_ptr<Network::CheckCertificateCallback> check) {
  try {
    return {0, Network::MakeTlsSocket(std::move(state), std::move(wrapped), std::move(check))};
  } catch (const Common::Error& error) {
    return {error.GetCode(), nullptr};
  }
}

struct Connected {
  Side Client, Server;
};

// Both handshakes at once, the server's on a thread of its own, bounded.
inline Connected ConnectPair(Network::TlsSocketState clientState,
                             std::shared_ptr<Network::CheckCertificateCallback> clientCheck,
                             Network::TlsSocketState serverState,
                             std::shared_ptr<Network::CheckCertificateCallback> serverCheck,
                             Transport transport = Transport::Tcp) {
  SocketPair pair = MakeSocketPair(transport);
  Connected result;
  Side server = Made(std::move(serverState), std::move(pair.Theirs), std::move(serverCheck));
  Side client = Made(std::move(clientState), std::move(pair.Ours), std::move(clientCheck));
  if (!server.Socket || !client.Socket) {
    result.Client.Code = client.Code;
    result.Server.Code = server.Code;
    return result;
  }
  const int serverFd = pair.TheirsFd;
  const int clientFd = pair.OursFd;
  // Shared, since the calls are copied onto their threads.
  auto serverSocket = std::make_shared<std::unique_ptr<Network::SSLSocket>>(std::move(server.Socket));
  auto clientSocket = std::make_shared<std::unique_ptr<Network::SSLSocket>>(std::move(client.Socket));
  NetworkTesting::BackgroundCall<Side> accepting(
      [serverSocket] { return Handshake(std::move(*serverSocket), Server); },
      [serverFd] { shutdown(serverFd, SHUT_RDWR); });
  NetworkTesting::BackgroundCall<Side> connecting(
      [clientSocket] { return Handshake(std::move(*clientSocket), Client); },
      [clientFd] { shutdown(clientFd, SHUT_RDWR); });
  std::optional<Side> clientSide = connecting.Finish();
  std::optional<Side> serverSide = accepting.Finish();
  result.Client = clientSide ? std::move(*clientSide) : Side{~0u, nullptr};
  result.Server = serverSide ? std::move(*serverSide) : Side{~0u, nullptr};
  return result;
}

// A check whose answers and calls the test sets and reads.
class FakeCheck : public Network::CheckCertificateCallback {
 public:
  FakeCheck(bool optional, bool answer) : Optional(optional), Answer(answer) {}
  bool Check(const Network::CertificateObject& certificate,
             Network::CertificateVerifyInfo& info) override {
    std::lock_guard guard(Lock);
    Seen.push_back({info, certificate.GetSubject()});
    if (Throws) {
      throw std::runtime_error("check failed");
    }
    return Answer;
  }
  bool IsOptional() const override { return Optional; }

  struct Call {
    Network::CertificateVerifyInfo Info;
    String Subject;
  };
  std::vector<Call> Calls() {
    std::lock_guard guard(Lock);
    return Seen;
  }

  const bool Optional;
  const bool Answer;
  bool Throws = false;

 private:
  std::mutex Lock;
  std::vector<Call> Seen;
};

}  // namespace TlsTesting
