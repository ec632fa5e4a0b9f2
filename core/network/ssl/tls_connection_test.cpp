#include "tls_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/network/testing/socket_test_support.h"
#include "ssl_socket.h"
#include "testing/tls_test_support.h"

namespace Network {
namespace {

using NetworkTesting::BackgroundCall;
using TlsTesting::Server;
using TlsTesting::StateOf;

const Testing::TestCertificate& ServerCertificate() {
  static const Testing::TestCertificate made = TlsTesting::MakeRsaCertificate("server");
  return made;
}

// A raw OpenSSL client of its own over fd (blocking), at most TLS version
// maxVersion.
struct RawClient {
  SslCtxPtr Context;
  SslPtr Ssl;
};

RawClient MakeRawClient(int fd, int maxVersion) {
  RawClient client{SslCtxPtr(SSL_CTX_new(TLS_client_method())), nullptr};
  SSL_CTX_set_max_proto_version(client.Context.get(), maxVersion);
  client.Ssl.reset(SSL_new(client.Context.get()));
  SSL_set_fd(client.Ssl.get(), fd);
  return client;
}

bool RawWriteAll(SSL* ssl, const std::vector<uint8_t>& data) {
  for (size_t at = 0; at < data.size();) {
    const int written = SSL_write(ssl, data.data() + at, static_cast<int>(data.size() - at));
    if (written <= 0) {
      return false;
    }
    at += static_cast<size_t>(written);
  }
  return true;
}

size_t RawReadAll(SSL* ssl, size_t size) {
  std::vector<uint8_t> buffer(64 * 1024);
  size_t count = 0;
  while (count < size) {
    const int read = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (read <= 0) {
      break;
    }
    count += static_cast<size_t>(read);
  }
  return count;
}

// Reads whatever arrives and writes all the time, on one thread (an SSL
// object serves one thread at a time), until the stream fails or stays
// still for the bound.
void RawReadAndWriteUntilGone(SSL* ssl, int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::vector<uint8_t> received(64 * 1024);
  const std::vector<uint8_t> chunk(16 * 1024, 0x33);
  // An SSL call that fails for more than want of bytes or room ends the stream.
  const auto failed = [ssl](int result) {
    const int reason = SSL_get_error(ssl, result);
    return reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE;
  };
  bool reading = true;  // until our side's close_notify
  for (;;) {
    pollfd entry{fd, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
    if (poll(&entry, 1, 10000) != 1) {
      return;
    }
    while (reading) {
      const int read = SSL_read(ssl, received.data(), static_cast<int>(received.size()));
      if (read > 0) {
        continue;
      }
      if (SSL_get_error(ssl, read) == SSL_ERROR_ZERO_RETURN) {
        reading = false;
      } else if (failed(read)) {
        return;
      }
      break;
    }
    const int written = SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size()));
    if (written <= 0 && failed(written)) {
      return;
    }
  }
}

// A TLS server socket over our end of a socketpair whose buffers are small,
// so that a send that the peer does not read soon waits in the transport.
struct ServerWithRawPeer {
  std::unique_ptr<SSLSocket> Ours;
  NetworkTesting::Descriptor Peer;
};

ServerWithRawPeer MakeServer() {
  NetworkTesting::ConnectedPair pair =
      NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::SocketPair);
  const int small = 16 * 1024;
  for (const int fd : {pair.Ours.Get(), pair.Peer.Get()}) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ServerWithRawPeer made;
  made.Peer = std::move(pair.Peer);
  made.Ours = MakeTlsSocket(StateOf(Server, 2, 0, &ServerCertificate()),
                            CreateInterruptibleSocket(pair.Ours.Release()), nullptr);
  return made;
}

TEST(TlsConnection, KeyUpdateWhileASendWaitsDoesNotStallTheReceive) {
  // The peer asks for a key update and then writes all it has before it
  // reads. Meanwhile our sender waits in the transport for the peer to read.
  // The receive must still drain the peer's writes, although the key update
  // makes it answer with bytes of its own.
  ServerWithRawPeer made = MakeServer();
  SSLSocket& ours = *made.Ours;
  const int peerFd = made.Peer.Get();
  constexpr size_t Size = 2 * 1024 * 1024;
  BackgroundCall<size_t> peer(
      [peerFd] {
        RawClient client = MakeRawClient(peerFd, TLS1_3_VERSION);
        if (SSL_connect(client.Ssl.get()) != 1) {
          return size_t{0};
        }
        if (SSL_key_update(client.Ssl.get(), SSL_KEY_UPDATE_REQUESTED) != 1 ||
            !RawWriteAll(client.Ssl.get(), std::vector<uint8_t>(Size, 0x11))) {
          return size_t{0};
        }
        const size_t read = RawReadAll(client.Ssl.get(), Size);
        ERR_clear_error();
        return read;
      },
      [peerFd] { shutdown(peerFd, SHUT_RDWR); });
  ours.Accept();
  const std::vector<uint8_t> outgoing(Size, 0x22);
  BackgroundCall<bool> sending(
      [&] { return ours.Send(outgoing.data(), outgoing.size(), nullptr, 0, nullptr, 0); },
      [&] { ours.Interrupt(); });
  // The send fills the transport and waits before the receive begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  BackgroundCall<size_t> receiving(
      [&] {
        std::vector<uint8_t> buffer(Size);
        return ours.Receive(buffer.data(), buffer.size(), nullptr, 0, false);
      },
      [&] { ours.Interrupt(); });
  EXPECT_EQ(receiving.Finish(), Size);
  EXPECT_EQ(sending.Finish(), true);
  EXPECT_EQ(peer.Finish(), Size);
}

TEST(TlsConnection, SuccessfulCallsLeaveTheErrorQueueEmpty) {
  ServerWithRawPeer made = MakeServer();
  const int peerFd = made.Peer.Get();
  ERR_clear_error();
  BackgroundCall<size_t> peer(
      [peerFd] {
        RawClient client = MakeRawClient(peerFd, TLS1_3_VERSION);
        if (SSL_connect(client.Ssl.get()) != 1 ||
            !RawWriteAll(client.Ssl.get(), std::vector<uint8_t>(100, 1))) {
          return size_t{0};
        }
        const size_t read = RawReadAll(client.Ssl.get(), 100);
        ERR_clear_error();
        return read;
      },
      [peerFd] { shutdown(peerFd, SHUT_RDWR); });
  made.Ours->Accept();
  EXPECT_EQ(ERR_peek_error(), 0u);
  std::vector<uint8_t> buffer(100);
  EXPECT_EQ(made.Ours->Receive(buffer.data(), buffer.size(), nullptr, 0, false), 100u);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_TRUE(made.Ours->Send(buffer.data(), buffer.size(), nullptr, 0, nullptr, 0));
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(peer.Finish(), 100u);
}

TEST(TlsConnection, RenegotiationFromATls12PeerIsRefused) {
  ServerWithRawPeer made = MakeServer();
  const int peerFd = made.Peer.Get();
  BackgroundCall<int> peer(
      [peerFd] {
        RawClient client = MakeRawClient(peerFd, TLS1_2_VERSION);
        SSL_set_options(client.Ssl.get(), SSL_OP_LEGACY_SERVER_CONNECT);
        if (SSL_connect(client.Ssl.get()) != 1) {
          return -1;
        }
        SSL_renegotiate(client.Ssl.get());
        const int done = SSL_do_handshake(client.Ssl.get());
        // Application data pushes the handshake along on both sides.
        const uint8_t byte = 7;
        SSL_write(client.Ssl.get(), &byte, 1);
        uint8_t back = 0;
        const int read = SSL_read(client.Ssl.get(), &back, 1);
        const int renegotiated =
            done == 1 && read == 1 && SSL_renegotiate_pending(client.Ssl.get()) == 0;
        ERR_clear_error();
        shutdown(SSL_get_fd(client.Ssl.get()), SHUT_RDWR);
        return renegotiated;
      },
      [peerFd] { shutdown(peerFd, SHUT_RDWR); });
  made.Ours->Accept();
  uint8_t byte = 0;
  const size_t got = made.Ours->Receive(&byte, 1, nullptr, 0, false);
  if (got == 1) {
    made.Ours->Send(&byte, 1, nullptr, 0, nullptr, 0);
  }
  EXPECT_EQ(peer.Finish(), 0);
}

}  // namespace
}  // namespace Network

namespace Network {
namespace {

TEST(TlsConnection, ShutdownSendAndInterruptDuringFullDuplex) {
  // The raw peer writes with write(2) into a stream that goes away.
  signal(SIGPIPE, SIG_IGN);
  for (int round = 0; round < 4; ++round) {
    ServerWithRawPeer made = MakeServer();
    SSLSocket& ours = *made.Ours;
    const int peerFd = made.Peer.Get();
    BackgroundCall<bool> peer(
        [peerFd] {
          RawClient client = MakeRawClient(peerFd, TLS1_3_VERSION);
          if (SSL_connect(client.Ssl.get()) != 1) {
            return false;
          }
          RawReadAndWriteUntilGone(client.Ssl.get(), peerFd);
          shutdown(peerFd, SHUT_RDWR);
          ERR_clear_error();
          return true;
        },
        [peerFd] { shutdown(peerFd, SHUT_RDWR); });
    ours.Accept();
    const std::vector<uint8_t> chunk(64 * 1024, 0x44);
    BackgroundCall<bool> sending(
        [&] {
          while (ours.Send(chunk.data(), chunk.size(), nullptr, 0, nullptr, 0)) {
          }
          return true;
        },
        [&] { ours.Interrupt(); });
    BackgroundCall<bool> receiving(
        [&] {
          std::vector<uint8_t> buffer(64 * 1024);
          while (ours.Receive(buffer.data(), buffer.size(), nullptr, 0, true) != 0) {
          }
          return true;
        },
        [&] { ours.Interrupt(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (round % 2 == 0) {
      ours.ShutdownSend();
    } else {
      ours.Interrupt();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ours.Interrupt();
    shutdown(peerFd, SHUT_RDWR);
    EXPECT_EQ(sending.Finish(), true) << round;
    EXPECT_EQ(receiving.Finish(), true) << round;
    EXPECT_EQ(peer.Finish(), true) << round;
  }
}

}  // namespace
}  // namespace Network
