/*
 * Runs TLS over another stream socket: a context and connection are built from stored state, the
 * handshake is made, and data then passes through SSL_read and SSL_write. TLS calls go through a
 * TlsConnection, which is handed the wrapped socket as transport and reports an outcome the code
 * here judges. Construction calls Init; Connect or Accept must come before data is exchanged.
 * Releasing the connection ends its use until a client's Reconnect builds a new one. Handshake
 * failures are thrown with OpenSSL's queue as their reason, while failed reads and writes are
 * traced and return 0.
 */
#include "ssl_socket.h"

#include <openssl/err.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "certificate_object_impl.h"
#include "common/catalog.h"
#include "common/trace.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/ssl_error.h"
#include "openssl_error_mark.h"
#include "tls_connection.h"
#include "tls_context.h"
#include "tls_verify.h"

namespace Network {
namespace {

// The role for which a peer certificate is demanded. MakeTlsSocket takes a wider view and makes a
// server of every role but 0.
constexpr uint16_t ServerRole = 1;
constexpr int VerifyDepth = 10;
// TLS alert descriptions. The server name callback stores one in its alert argument, and OpenSSL
// sends it to the peer when the callback answers with a fatal alert.
constexpr int AlertInternalError = 80;
constexpr int AlertUnsupportedExtension = 110;
constexpr int AlertUnrecognizedName = 112;
// SSL_write is handed at most one record's worth at a time (the TLS maximum
// of plaintext per record): each record goes to the transport as soon as it
// is made, so the peer decrypts one while the next is encrypted, and the
// bytes waiting for the transport stay bounded whatever the caller sends.
constexpr size_t WriteChunk = 16 * 1024;
// ERR_error_string_n's buffer and the bound of one traced queue line.
constexpr size_t ErrorStringSize = 256;
// Data attached to an entry can be long; snprintf cuts the line at this size and still terminates
// it.
constexpr size_t QueueLineSize = 4096;

void Trace(uint32_t level, uint32_t code, const char* text) {
  TraceAssertion(level, 3, code, text);
}

// One line per entry of the calling thread's queue, which ends empty.
void TraceSslErrorQueue() {
  // file and data point into OpenSSL's queue, so each entry is formatted before the next one is
  // taken.
  const char* file = nullptr;
  int line = 0;
  const char* data = nullptr;
  int flags = 0;
  for (unsigned long code; (code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0;) {
    std::array<char, ErrorStringSize> errorString;
    ERR_error_string_n(code, errorString.data(), errorString.size());
    std::array<char, QueueLineSize> text;
    // Missing parts become empty strings, because "%s" must not be given a null pointer. Data is
    // used only when its flag says it is text.
    std::snprintf(text.data(), text.size(), "%p:%s:%s:%d:%s\n",
                  reinterpret_cast<void*>(pthread_self()), errorString.data(), file ? file : "",
                  line, (flags & ERR_TXT_STRING) && data ? data : "");
    Trace(1, ErrorSsl, text.data());
  }
}

enum class Direction { Read, Write };

// For an SSL_read or SSL_write that moved no bytes: true when it is to be
// called again, false after the failure was traced.
bool CallAgain(const TlsConnection::CallResult& call, Direction direction) {
  // The connection was released, so the transfer ends without a trace.
  if (call.How == TlsConnection::Outcome::NoConnection) {
    return false;
  }
  // A failed transport is where OpenSSL's own socket BIO would have
  // reported SSL_ERROR_SYSCALL.
  const int error =
      call.How == TlsConnection::Outcome::TransportFailed ? SSL_ERROR_SYSCALL : call.Error;
  switch (error) {
    // Nothing has failed here; the call only needs another turn once the transport has moved
    // bytes.
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return true;
    case SSL_ERROR_SYSCALL:
      Trace(1, 0, "SSL Error: Premature close\n");
      return false;
    // The peer closed the TLS stream in an orderly way. For a reader that is the end of the data
    // and gets its own message; for a writer it is a failure like the others.
    case SSL_ERROR_ZERO_RETURN:
      if (direction == Direction::Read) {
        Trace(1, 0, "SSL Error: Connection closed\n");
        return false;
      }
      [[fallthrough]];
    default:
      if (direction == Direction::Read) {
        Trace(1, 0, "SSL Error: SSL_read failed\n");
        TraceSslErrorQueue();
      } else {
        Trace(1, 0, "SSL Error: SSL_write failed\n");
      }
      return false;
  }
}

int CheckServerName(SSL* ssl, int* alert, const std::string& requested) {
  // No name was requested, so there is nothing to compare.
  if (requested.empty()) {
    return SSL_TLSEXT_ERR_OK;
  }
  if (SSL_get_servername_type(ssl) != TLSEXT_NAMETYPE_host_name) {
    Trace(4, ErrorSslServerName, "Servername type other than TLSEXT_NAMETYPE_host_name");
    *alert = AlertUnsupportedExtension;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  const char* reported = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // The name is compared only when one is reported and the handshake is a full one. A resumed
  // session is accepted whatever name it reports. The comparison is exact, byte for byte.
  if (!reported || SSL_session_reused(ssl) || requested == reported) {
    return SSL_TLSEXT_ERR_OK;
  }
  const std::string text =
      "Requested SNI " + requested + ", but the server has replaced it with " + reported;
  Trace(1, ErrorSslServerName, text.c_str());
  *alert = AlertUnrecognizedName;
  // A fatal answer stops the handshake, so Connect sees it fail and throws.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// arg is the socket's requested server name.
int ServerNameCallback(SSL* ssl, int* alert, void* arg) noexcept {
  // OpenSSL calls this from C code, which an exception must not pass through. Building the message
  // can throw when memory runs out, and that is turned into an internal-error alert.
  try {
    return CheckServerName(ssl, alert, *static_cast<const std::string*>(arg));
  } catch (...) {
    *alert = AlertInternalError;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
}

}  // namespace

// The order of the members matters. They are destroyed from the last to the first, so Link goes
// before the server name and the verify data, to which its OpenSSL context holds plain pointers.
struct SSLSocket::Connection {
  TlsSocketState State;
  std::shared_ptr<CheckCertificateCallback> Check;
  std::unique_ptr<StreamSocket> Wrapped;
  // The session to resume; the connection holds its own reference.
  SslSessionPtr Session;
  // The context's ex-data index 0 while it verifies.
  VerifyData Verify;
  // The context's callback is given this string's address. It may be assigned to, but must stay in
  // place for as long as the context can call back.
  std::string RequestedServerName;
  TlsConnection Link;
};

SSLSocket::SSLSocket(TlsSocketState state, std::unique_ptr<StreamSocket> wrapped,
                     std::shared_ptr<CheckCertificateCallback> check)
    : Tls(std::make_unique<Connection>()) {
  Tls->State = std::move(state);
  Tls->Check = std::move(check);
  Tls->Wrapped = std::move(wrapped);
  InitOpenSsl();
  if (!Tls->State.Session.empty()) {
    {
      // A session that does not decode is no error for the socket, so entries the decoder queues
      // should not be left for a later failure to report.
      const OpenSslErrorMark mark;
      // d2i_SSL_SESSION moves the pointer it is given, so it gets one of its own.
      const unsigned char* next = Tls->State.Session.data();
      Tls->Session.reset(
          d2i_SSL_SESSION(nullptr, &next, static_cast<long>(Tls->State.Session.size())));
    }
    // Losing the session costs only the resumption; the handshake is then a full one.
    if (!Tls->Session) {
      Trace(4, 0, "No session object has found");
    }
    // The session's secret is in the object now; its bytes are wiped.
    Tls->State.Session = SecretBytes();
  }
  const uint16_t role = Tls->State.Role;
  const bool needCertificate = NeedsCertificate(Tls->State.CertificatePolicy, role);
  const bool needVerification = NeedsVerification(Tls->State.CertificatePolicy, role);
  // Only traced: construction goes on, and Init then puts no certificate on the context.
  if (needCertificate && Tls->State.Certificate.empty()) {
    Trace(1, 0, "There is no certificate assigned");
  }
  Init(role, needCertificate, needVerification);
}

SSLSocket::~SSLSocket() {
  Tls->Session.reset();
  Tls->Link.Release();
}

// Builds a fresh context and connection, for the constructor and again for Reconnect. They are
// held locally until Install at the end, so an exception on the way leaves Link as it was.
void SSLSocket::Init(uint16_t role, bool needCertificate, bool needVerification) {
  SslCtxPtr context = MakeTlsContext(role, Tls->State.CipherPolicy);
  if (needVerification) {
    // A server refuses a client that sends no certificate. The extra flag has a meaning only on
    // the server side, so a client asks for verification alone.
    const int mode =
        role == ServerRole ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER;
    SSL_CTX_set_verify(context.get(), mode, VerifyCallback);
    SSL_CTX_set_verify_depth(context.get(), VerifyDepth);
    // A plain pointer; Tls->Check keeps the callback alive for as long as the socket exists.
    Tls->Verify.Check = Tls->Check.get();
  }
  const TlsSocketState& state = Tls->State;
  EvpPkeyPtr key;
  X509Ptr certificate;
  {
    // Bytes that do not decode are judged below, where a certificate that
    // is needed fails with a reason of its own; what the decoders queued
    // would otherwise outlive a construction that succeeds.
    const OpenSslErrorMark mark;
    if (!state.PrivateKey.empty()) {
      key = DecodePrivateKey(state.PrivateKey.data(), state.PrivateKey.size());
    }
    if (!state.Certificate.empty()) {
      certificate = DecodeCertificate(state.Certificate.data(), state.Certificate.size());
    }
  }
  // Certificate and key go onto the context together or not at all: the key must have decoded,
  // certificate bytes must be there, and the policy must ask for them.
  if (key && !state.Certificate.empty() && needCertificate) {
    SetCertificateToSslContext(context.get(), certificate.get());
    SetPrivateKeyToSslContext(context.get(), key.get());
  }
  // SSL_new copies the verify mode, depth, certificate and key from the context, so they have to
  // be set before this line. A later change to them would not reach this connection.
  SslPtr connection(SSL_new(context.get()));
  if (needVerification) {
    SSL_CTX_set_ex_data(context.get(), 0, &Tls->Verify);
  }
  if (!connection) {
    throw Common::Error(ErrorSslGeneral, GetMessage(Common::Msg::SslCreateConnectionFailed),
                        TALVERN_LOCATION);
  }
  // Tls->Session is kept after this, so the connection that Reconnect builds offers the same
  // session again.
  if (Tls->Session) {
    Trace(1, 0, "Use an existing session");
    SSL_set_session(connection.get(), Tls->Session.get());
  }
  Tls->Link.Install(std::move(context), std::move(connection));
}

const TlsSocketState& SSLSocket::State() const { return Tls->State; }

// Has an effect on the next Connect, which reads the name when it sets up the handshake.
void SSLSocket::RequestServerName(std::string name) { Tls->RequestedServerName = std::move(name); }

// Ends in two ways: a transport that cannot be attached is thrown from here, while a cipher list
// that is refused is returned, so that Connect and Accept can each wrap it in an error of their
// own.
Common::Error SSLSocket::PrepareHandshake() {
  const int attached = Tls->Link.WithConnection([](SSL* ssl, TlsTransportBuffers& buffers) {
    // The connection is null once it has been released. Answering 0 sends that case into the same
    // error as a failed attach.
    return ssl ? AttachStreamSocketBio(ssl, buffers) : 0;
  });
  if (attached < 1) {
    throw Common::Error(ErrorSslGeneral, GetMessage(Common::Msg::SslSetStreamSocketFailed),
                        TALVERN_LOCATION);
  }
  // The Diffie-Hellman parameters are on the context already (Init).
  return Tls->Link.WithConnection([this](SSL* ssl, TlsTransportBuffers&) {
    return SetCipherList(ssl, Tls->State.CipherPolicy, false);
  });
}

void SSLSocket::Connect() {
  const std::string& serverName = Tls->RequestedServerName;
  const Common::Error cipherError = PrepareHandshake();
  if (cipherError) {
    Common::Error error = MakeServerNameError(GetMessage(Common::Msg::SslConnectCipherListFailed),
                                              serverName.c_str(), TALVERN_LOCATION);
    throw error.SetReason(cipherError);
  }
  // Without a requested name, no server name is sent and no callback is installed.
  if (!serverName.empty()) {
    const bool named = Tls->Link.WithConnection([this](SSL* ssl, TlsTransportBuffers&) {
      SSL_CTX* context = SSL_get_SSL_CTX(ssl);
      // The callback belongs to the context, not to the connection. It has to be in place before
      // SSL_connect, since it runs during the handshake.
      SSL_CTX_set_tlsext_servername_callback(context, ServerNameCallback);
      SSL_CTX_set_tlsext_servername_arg(context, &Tls->RequestedServerName);
      return SSL_set_tlsext_host_name(ssl, Tls->RequestedServerName.c_str()) == 1;
    });
    if (!named) {
      throw MakeServerNameError(GetMessage(Common::Msg::SslConnectFailed), serverName.c_str(),
                                TALVERN_LOCATION);
    }
  }
  const TlsConnection::CallResult handshake =
      Tls->Link.Run(*Tls->Wrapped, [](SSL* ssl) { return SSL_connect(ssl); });
  // Two things must hold: the call ran to its end over the transport, and SSL_connect returned 1,
  // its only value for a completed handshake.
  if (handshake.How != TlsConnection::Outcome::Finished || handshake.Result != 1) {
    // RaiseSslError empties the thread's queue into the reason of this error and traces it before
    // it is thrown.
    throw RaiseSslError(MakeServerNameError(GetMessage(Common::Msg::SslConnectFailed),
                                            serverName.c_str(), TALVERN_LOCATION));
  }
  LogConnectionInfo();
}

// The same course as Connect without the server name step, and with accept errors that carry no
// name.
void SSLSocket::Accept() {
  const Common::Error cipherError = PrepareHandshake();
  if (cipherError) {
    Common::Error error(ErrorSslAccept, GetMessage(Common::Msg::SslAcceptCipherListFailed),
                        TALVERN_LOCATION);
    throw error.SetReason(cipherError);
  }
  const TlsConnection::CallResult handshake =
      Tls->Link.Run(*Tls->Wrapped, [](SSL* ssl) { return SSL_accept(ssl); });
  if (handshake.How != TlsConnection::Outcome::Finished || handshake.Result != 1) {
    throw RaiseSslError(
        Common::Error(ErrorSslAccept, GetMessage(Common::Msg::SslAcceptFailed), TALVERN_LOCATION));
  }
  LogConnectionInfo();
}

void SSLSocket::LogConnectionInfo() {
  Tls->Link.WithConnection([](SSL* ssl, TlsTransportBuffers&) {
    if (!ssl) {
      return;
    }
    // Large enough for the longest message: 33 characters before the number, up to 20 for a 64-bit
    // long with its sign, the full stop and the terminator make 55.
    std::array<char, 64> text;
    const long verifyResult = SSL_get_verify_result(ssl);
    // A result other than X509_V_OK is only logged here. Whether the peer is accepted was settled
    // during the handshake.
    if (verifyResult != X509_V_OK) {
      std::snprintf(text.data(), text.size(), "Verify result for certificate is %ld.",
                    verifyResult);
      Trace(1, TraceSslVerifyResult, text.data());
    }
    const std::string cipher =
        std::string("SSL connection using ") + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    Trace(1, 0, cipher.c_str());
  });
}

// Fills the buffer, or with partial returns after the first bytes. For size 100 and reads of 60
// and 40 it returns 100, or 60 with partial. A failure returns 0 even when earlier rounds had
// stored bytes, so 0 says nothing about the buffer's contents.
size_t SSLSocket::ReadSome(void* buffer, size_t size, bool partial) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t count = 0;
  while (count < size) {
    // SSL_read takes an int, so a larger request is split.
    const int chunk = static_cast<int>(std::min<size_t>(size - count, INT_MAX));
    uint8_t* next = bytes + count;
    const TlsConnection::CallResult read = Tls->Link.Run(
        *Tls->Wrapped, [next, chunk](SSL* ssl) { return SSL_read(ssl, next, chunk); });
    if (read.How == TlsConnection::Outcome::Finished && read.Result > 0) {
      count += static_cast<size_t>(read.Result);
      if (partial) {
        return count;
      }
    } else if (!CallAgain(read, Direction::Read)) {
      return 0;
    }
  }
  return count;
}

// Returns size when everything was taken and 0 on failure, with nothing in between. A size of
// 40000 goes out as pieces of 16384, 16384 and 7232 bytes.
size_t SSLSocket::WriteAll(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t count = 0;
  while (count < size) {
    const int chunk = static_cast<int>(std::min(size - count, WriteChunk));
    // count moves only on success, so a call that has to be repeated gets the same pointer and
    // length again, as OpenSSL asks of a repeated SSL_write.
    const uint8_t* next = bytes + count;
    const TlsConnection::CallResult written = Tls->Link.Run(
        *Tls->Wrapped, [next, chunk](SSL* ssl) { return SSL_write(ssl, next, chunk); });
    if (written.How == TlsConnection::Outcome::Finished && written.Result > 0) {
      // Advances by what OpenSSL took, which the next round uses to work out the rest.
      count += static_cast<size_t>(written.Result);
    } else if (!CallAgain(written, Direction::Write)) {
      return 0;
    }
  }
  return count;
}

bool SSLSocket::SetNoDelay(bool on) { return Tls->Wrapped->SetNoDelay(on); }

bool SSLSocket::SetKeepAlive() { return Tls->Wrapped->SetKeepAlive(); }

// Sends the buffers in order and stops at the first that fails, so false can mean that earlier
// ones have already gone out. Empty buffers are skipped, and their pointers are not used.
bool SSLSocket::Send(const void* data1, size_t size1, const void* data2, size_t size2,
                     const void* data3, size_t size3) {
  const std::pair<const void*, size_t> buffers[] = {{data1, size1}, {data2, size2}, {data3, size3}};
  for (const auto& [data, size] : buffers) {
    if (size != 0 && WriteAll(data, size) != size) {
      return false;
    }
  }
  return true;
}

size_t SSLSocket::Receive(void* buffer1, size_t size1, void* buffer2, size_t size2, bool partial) {
  size_t count = size1 == 0 ? 0 : ReadSome(buffer1, size1, partial);
  // The second buffer is used only when the first is full. With size1 of 10, a partial read of 4
  // returns 4 and leaves buffer2 alone, while 10 goes on to it. An empty first buffer counts as
  // full.
  if (buffer2 && size2 > 0 && count == size1) {
    count += ReadSome(buffer2, size2, partial);
  }
  return count;
}

bool SSLSocket::Interrupt() { return Tls->Wrapped->Interrupt(); }

// Gives up the whole TLS connection, reading included; the wrapped socket stays. Later transfers
// then end as having no connection.
void SSLSocket::ShutdownSend() { Tls->Link.Release(); }

namespace {

// The location comes from the caller, so the error shows which step of the encoding failed.
[[noreturn]] void ThrowSessionNotSerialized(Common::ErrorLocation location) {
  throw Common::Error(ErrorSslGeneral, GetMessage(Common::Msg::SslSerializeSessionFailed),
                      location);
}

// The connection's current session in the DER form of i2d_SSL_SESSION.
SecretBytes EncodeSession(SSL* ssl) {
  if (!ssl) {
    ThrowSessionNotSerialized(TALVERN_LOCATION);
  }
  // SSL_get1_session adds a reference, which the smart pointer gives back on each way out.
  const SslSessionPtr session(SSL_get1_session(ssl));
  // With a null output i2d_SSL_SESSION only reports the size needed. No session counts as size 0
  // and fails below.
  const int size = session ? i2d_SSL_SESSION(session.get(), nullptr) : 0;
  if (size <= 0) {
    ThrowSessionNotSerialized(TALVERN_LOCATION);
  }
  SecretBytes bytes(static_cast<size_t>(size));
  // i2d_SSL_SESSION moves this pointer past what it wrote, so it must not be the only hold on the
  // start of the bytes.
  unsigned char* next = bytes.data();
  // The buffer was sized by the first call, so a different length now means the encoding cannot be
  // used.
  if (i2d_SSL_SESSION(session.get(), &next) != size) {
    ThrowSessionNotSerialized(TALVERN_LOCATION);
  }
  return bytes;
}

// Lends the encoded session to the socket's state while its record is
// written; the bytes are wiped however the writing ends.
class LentSession {
 public:
  LentSession(TlsSocketState& state, SecretBytes session) : State(state) {
    State.Session = std::move(session);
  }
  ~LentSession() { State.Session = SecretBytes(); }
  // Not copyable, since the end of a copy would empty the session while the original is still
  // lending it.
  LentSession(const LentSession&) = delete;
  LentSession& operator=(const LentSession&) = delete;

 private:
  // Only a reference: the state must outlive this object, which lives no longer than one Serialize
  // call.
  TlsSocketState& State;
};

}  // namespace

void SSLSocket::Serialize(std::vector<uint8_t>& out,
                          std::unique_ptr<SocketDescriptor>& descriptor) {
  // Cleared first, so a call that throws over a missing session does not leave an old record in
  // out.
  out.clear();
  Trace(1, 0, "Serializing SSL socket");
  // The session comes before the socket underneath gives up its descriptor,
  // so that a socket without a session to hand over (after ShutdownSend)
  // fails with its descriptor still its own, instead of leaving a descriptor
  // in the holder whose record was never written.
  SecretBytes session =
      Tls->Link.WithConnection([](SSL* ssl, TlsTransportBuffers&) { return EncodeSession(ssl); });
  // Only traced; the record is written without a key.
  if (Tls->State.PrivateKey.empty()) {
    Trace(1, 0, "Unable to get privatekey data");
  }
  // The socket underneath may be a TLS socket, whose record holds a key.
  WipedBytes inner;
  // The wrapped socket writes its own record and puts its descriptor in the holder. With several
  // layers this passes down from one to the next.
  Tls->Wrapped->Serialize(inner.Bytes, descriptor);
  // Lent as late as possible, just for the writing of the record. The destructor empties the
  // session again, also when WriteTlsRecord throws.
  const LentSession lent(Tls->State, std::move(session));
  WriteTlsRecord(Tls->State, inner.Bytes, out);
}

::Socket* SSLSocket::GetImplementation() { return Tls->Wrapped->GetImplementation(); }

// Answers with the type of the socket underneath, so TLS does not show here as a type of its own.
SocketType SSLSocket::GetType() { return Tls->Wrapped->GetType(); }

SSLClientImpl::SSLClientImpl(TlsSocketState state, std::unique_ptr<StreamSocket> wrapped,
                             std::shared_ptr<CheckCertificateCallback> check)
    : SSLSocket(std::move(state), std::move(wrapped), std::move(check)) {}

// Makes a new TLS connection over the same wrapped socket. The old one is released first, then
// Init builds its successor from the kept state, and Connect makes the handshake with the server
// name set earlier.
void SSLClientImpl::Reconnect() {
  ShutdownSend();
  const TlsSocketState& state = State();
  Init(state.Role, NeedsCertificate(state.CertificatePolicy, state.Role),
       NeedsVerification(state.CertificatePolicy, state.Role));
  Connect();
}

void SSLClientImpl::SetRequestedServerName(std::string name) { RequestServerName(std::move(name)); }

SSLServerImpl::SSLServerImpl(TlsSocketState state, std::unique_ptr<StreamSocket> wrapped,
                             std::shared_ptr<CheckCertificateCallback> check)
    : SSLSocket(std::move(state), std::move(wrapped), std::move(check)) {}

// The role alone decides the class: 0 gives a client, any other value a server. It is read before
// state is moved into the new socket, which takes over the wrapped socket as well.
std::unique_ptr<SSLSocket> MakeTlsSocket(TlsSocketState state,
                                         std::unique_ptr<StreamSocket> wrapped,
                                         std::shared_ptr<CheckCertificateCallback> check) {
  if (state.Role != 0) {
    return std::make_unique<SSLServerImpl>(std::move(state), std::move(wrapped), std::move(check));
  }
  return std::make_unique<SSLClientImpl>(std::move(state), std::move(wrapped), std::move(check));
}

}  // namespace Network
