#include "tls_connection.h"

#include <openssl/err.h>

namespace Network {

void TlsConnection::Install(SslCtxPtr context, SslPtr connection) {
  std::lock_guard guard(ConnectionLock);
  Connection = std::move(connection);
  Context = std::move(context);
  Buffers.Clear();
}

void TlsConnection::Release() {
  std::lock_guard guard(ConnectionLock);
  // The connection first: it holds a reference to the context.
  Connection.reset();
  Context.reset();
  Buffers.Clear();
}

TlsConnection::CallResult TlsConnection::RunErased(StreamSocket& transport, ErasedCall call,
                                                   void* context) {
  for (;;) {
    std::unique_lock connectionGuard(ConnectionLock);
    if (!Connection) {
      return {Outcome::NoConnection, 0, SSL_ERROR_SSL};
    }
    // SSL_get_error reads the thread's queue: only this call's entries.
    ERR_clear_error();
    const int result = call(Connection.get(), context);
    const int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(Connection.get(), result);
    const size_t wanted = Buffers.Wanted();
    const uint64_t arrivalsSeen = Buffers.ArrivalsSeen();
    if (Buffers.HasOutbound()) {
      std::lock_guard sendGuard(SendOrderLock);
      Buffers.TakeOutbound(Sending);
      connectionGuard.unlock();
      if (!transport.Send(Sending.data(), Sending.size(), nullptr, 0, nullptr, 0)) {
        return {Outcome::TransportFailed, result, error};
      }
    } else {
      connectionGuard.unlock();
    }
    if (error != SSL_ERROR_WANT_READ) {
      return {Outcome::Finished, result, error};
    }
    std::lock_guard receiveGuard(ReceiveOrderLock);
    if (Buffers.Arrivals() != arrivalsSeen) {
      // Another thread brought bytes since this call found none.
      continue;
    }
    if (wanted == 0) {
      return {Outcome::TransportFailed, result, error};
    }
    // Grown only: shrinking for a record header would zero the buffer again
    // when the body comes.
    if (Receiving.size() < wanted) {
      Receiving.resize(wanted);
    }
    // A pipe socket fills whole buffers whatever partial says; OpenSSL asks
    // for no more than the record it reads needs, so a whole buffer it is.
    const size_t received = transport.Receive(Receiving.data(), wanted, nullptr, 0, false);
    // What came is kept even when it is short, so that the stream stays in
    // step for a later call after an interruption.
    if (received != 0) {
      Buffers.AppendInbound(Receiving.data(), received);
    }
    if (received < wanted) {
      return {Outcome::TransportFailed, result, error};
    }
  }
}

}  // namespace Network
