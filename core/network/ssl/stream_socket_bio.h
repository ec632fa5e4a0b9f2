#pragma once

// The OpenSSL I/O method "stream_socket": the transport of a TLS connection,
// made of two byte queues that the TLS socket fills and drains.
//
// The method never touches a socket itself. One TLS connection serves a
// receiving and a sending thread at once, and its OpenSSL calls run under
// one lock; a BIO that blocked in the transport would hold that lock while
// it waits, so a receive waiting for the peer would stall every send. So a
// read serves the bytes already received and otherwise asks for more (the
// retry-read flag, with the byte count it wanted noted here), and a write
// queues the bytes for the socket to send after the call.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Network {

class TlsTransportBuffers {
 public:
  // The reader of the transport appends the bytes it received. Any thread:
  // guarded by a lock of its own that is never held while waiting.
  void AppendInbound(const uint8_t* data, size_t size);
  // How many appends have happened; a thread that saw OpenSSL ask for bytes
  // compares it with ArrivalsSeen to learn whether others brought some.
  uint64_t Arrivals() const;

  // The rest is used under the TLS socket's connection lock only.
  // The bytes OpenSSL wrote since the last take, swapped into spare (whose
  // old content is dropped, its capacity kept for the next writes).
  void TakeOutbound(std::vector<uint8_t>& spare);
  bool HasOutbound() const { return !Outbound.empty(); }
  // What the last read that found nothing asked for, and the arrivals it saw.
  size_t Wanted() const { return WantedBytes; }
  uint64_t ArrivalsSeen() const { return SeenArrivals; }
  // Drops everything queued, for a connection that is released.
  void Clear();

  // The method's read and write.
  int Read(BIO* bio, char* buffer, int size) noexcept;
  int Write(BIO* bio, const char* data, int size) noexcept;

 private:
  mutable std::mutex InboundLock;
  std::vector<uint8_t> Inbound;  // guarded by InboundLock
  size_t InboundStart = 0;       // guarded by InboundLock
  uint64_t InboundArrivals = 0;  // guarded by InboundLock

  std::vector<uint8_t> Outbound;
  size_t WantedBytes = 0;
  uint64_t SeenArrivals = 0;
};

// A BIO of the method over buffers (borrowed: they outlive the BIO); null
// when OpenSSL cannot make one.
BIO* CreateStreamSocketBio(TlsTransportBuffers& buffers);
// Makes a BIO over buffers both directions of connection, which owns it from
// then on: 1. Without a BIO, 0 with an OpenSSL error in the queue.
int AttachStreamSocketBio(SSL* connection, TlsTransportBuffers& buffers);

}  // namespace Network
