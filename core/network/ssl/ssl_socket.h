#pragma once

// TLS sockets: a stream socket that carries TLS over another stream socket
// (a TCP or pipe socket that owns the descriptor). Every TLS socket of this
// system is rebuilt from a hand-over record and runs its handshake again on
// the handed-over stream, as the server side (role other than 0) or the
// client side (role 0).
//
// One receiving thread and one sending thread use a TLS socket at once (the
// session above serialises its senders). Their calls into the one OpenSSL
// connection are serialised by the socket, and no thread holds that lock
// while it waits for the transport: the transport's bytes are moved outside
// it. Interrupt may come from any thread; it wakes a wait in the transport.
// ShutdownSend never frees a connection another thread is inside.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "network/ssl/check_certificate.h"
#include "network/stream_socket.h"
#include "tls_socket_record.h"

namespace Network {

// Which side presents its own certificate and which verifies its peer.
// Roles: 0 the client side, 1 the server side. Policies outside 0 to 3
// report an assertion and answer false.
bool NeedsCertificate(uint32_t certificatePolicy, uint16_t role);
bool NeedsVerification(uint32_t certificatePolicy, uint16_t role);

// The OpenSSL cipher list of a cipher policy, or null where the library's
// default stays (policy 0 and values outside 1 to 3).
const char* CipherListOf(uint32_t cipherPolicy, bool aes256First);

// Once per process, from any thread: OpenSSL's library and error strings.
void InitOpenSsl();

class SSLSocket : public virtual StreamSocket {
 public:
  // Takes the state and the socket underneath, builds the TLS context and
  // connection for the state's role and policies (InitOpenSsl first), and
  // uses check for the peer's certificates. Throws Common::Error; the
  // wrapped socket is then destroyed with the object.
  SSLSocket(TlsSocketState state, std::unique_ptr<StreamSocket> wrapped,
            std::shared_ptr<CheckCertificateCallback> check);
  ~SSLSocket() override;

  bool SetNoDelay(bool on) override;
  bool SetKeepAlive() override;
  bool Send(const void* data1, size_t size1, const void* data2, size_t size2, const void* data3,
            size_t size3) override;
  size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2, bool partial) override;
  bool Interrupt() override;
  // Releases the TLS connection and context without a close alert; the
  // socket underneath stays open. Send then fails and Receive gives 0.
  void ShutdownSend() override;
  // The TLS record around the record of the socket underneath, which gives
  // up the descriptor. Throws 0x30002 "Failed to serialize SSL session."
  // when there is no session to write (also after ShutdownSend); nothing is
  // handed over then.
  void Serialize(std::vector<uint8_t>& out, std::unique_ptr<SocketDescriptor>& descriptor) override;
  ::Socket* GetImplementation() override;
  SocketType GetType() override;

  // The handshakes; both throw Common::Error with OpenSSL's queue as reasons.
  void Connect();
  void Accept();

 protected:
  // Builds a new TLS context and connection (after ShutdownSend too).
  void Init(uint16_t role, bool needCertificate, bool needVerification);
  const TlsSocketState& State() const;
  // The name Connect asks the server for (server name indication); empty
  // asks for none.
  void RequestServerName(std::string name);

 private:
  // SSL_read into buffer until it is full (or, with partial, after the
  // first read that delivers); 0 on any failure, with the failure traced.
  size_t ReadSome(void* buffer, size_t size, bool partial);
  // SSL_write of all of data; 0 on failure, traced.
  size_t WriteAll(const void* data, size_t size);
  // Puts the transport under the connection (throws 0x30002 "SSL: Failed
  // to set the stream socket." without one) and returns the outcome of
  // setting the cipher list, which each handshake reports in its own way.
  Common::Error PrepareHandshake();
  // Traces a verification result other than X509_V_OK and the cipher.
  void LogConnectionInfo();

  struct Connection;
  std::unique_ptr<Connection> Tls;
};

class SSLClient : public virtual StreamSocket {
 public:
  // Drops the TLS connection and runs a new handshake over the same stream.
  virtual void Reconnect() = 0;
};

class SSLClientImpl : public SSLClient, public SSLSocket {
 public:
  SSLClientImpl(TlsSocketState state, std::unique_ptr<StreamSocket> wrapped,
                std::shared_ptr<CheckCertificateCallback> check);
  void Reconnect() override;
  // Turns on server name indication for the next Connect; empty turns it
  // off. Sockets rebuilt from a hand-over leave it empty.
  void SetRequestedServerName(std::string name);
};

class SSLServerImpl : public SSLSocket {
 public:
  SSLServerImpl(TlsSocketState state, std::unique_ptr<StreamSocket> wrapped,
                std::shared_ptr<CheckCertificateCallback> check);
};

// The server side for a role other than 0, else the client side. Does not
// run the handshake.
std::unique_ptr<SSLSocket> MakeTlsSocket(TlsSocketState state,
                                         std::unique_ptr<StreamSocket> wrapped,
                                         std::shared_ptr<CheckCertificateCallback> check);

}  // namespace Network
