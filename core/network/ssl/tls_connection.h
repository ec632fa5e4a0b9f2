#pragma once

// One OpenSSL connection shared by a receiving and a sending thread, and the
// pump that moves its bytes through the stream socket underneath.
//
// Every OpenSSL call on the connection runs under the connection lock, and
// no thread waits for the transport while it holds that lock:
// - bytes that a call left for the transport are taken while the lock is
//   held, under the send-order lock (so they leave in the order OpenSSL made
//   them); the connection lock is released, the bytes are sent, and the
//   send-order lock is released;
// - a call that needs bytes releases the connection lock and, under the
//   receive-order lock, receives exactly as many as OpenSSL asked for (with
//   read-ahead off it never asks for more than the record needs), appends
//   them and runs the call again.
// Lock order: the connection lock before the send-order lock and before the
// inbound lock of the buffers; the receive-order lock before the inbound
// lock. The connection lock is never taken while either order lock is held.

#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "network/stream_socket.h"
#include "openssl_ptr.h"
#include "stream_socket_bio.h"

namespace Network {

class TlsConnection {
 public:
  enum class Outcome {
    // The call returned without waiting for the transport.
    Finished,
    // A send or receive of the transport failed or was interrupted.
    TransportFailed,
    // There is no connection (never made, or released).
    NoConnection,
  };
  struct CallResult {
    Outcome How = Outcome::NoConnection;
    int Result = 0;
    // SSL_get_error of a result that is not positive.
    int Error = SSL_ERROR_NONE;
  };

  TlsConnection() = default;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Takes over a context and its connection in place of the current ones.
  void Install(SslCtxPtr context, SslPtr connection);
  // Frees connection and context; a thread that comes back from the
  // transport afterwards finds none and fails. Safe while others wait in
  // the transport.
  void Release();

  // Runs call (int (SSL*)) until it no longer waits for the transport,
  // moving bytes as described above.
  template <typename Call>
  CallResult Run(StreamSocket& transport, Call&& call) {
    return RunErased(
        transport, [](SSL* ssl, void* context) { return (*static_cast<Call*>(context))(ssl); },
        &call);
  }

  // Runs work (SSL*, TlsTransportBuffers&) with the connection lock held and
  // the connection, which is null when there is none; returns its result.
  template <typename Work>
  auto WithConnection(Work&& work) {
    std::lock_guard guard(ConnectionLock);
    return work(Connection.get(), Buffers);
  }

 private:
  using ErasedCall = int (*)(SSL*, void*);
  CallResult RunErased(StreamSocket& transport, ErasedCall call, void* context);

  std::mutex ConnectionLock;
  SslCtxPtr Context;          // guarded by ConnectionLock
  SslPtr Connection;          // guarded by ConnectionLock
  TlsTransportBuffers Buffers;  // outbound side guarded by ConnectionLock

  std::mutex SendOrderLock;
  std::vector<uint8_t> Sending;  // guarded by SendOrderLock

  std::mutex ReceiveOrderLock;
  std::vector<uint8_t> Receiving;  // guarded by ReceiveOrderLock
};

}  // namespace Network
