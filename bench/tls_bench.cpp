// TLS over a unix-domain socketpair: throughput of 64 KiB sends through one
// pair of TLS sockets (our buffered transport, its locks and the TCP socket
// underneath), next to raw SSL_write and SSL_read with SSL_set_fd over the
// same kind of socketpair. Both negotiate the library's default, which the
// label names, so the cipher is the same in one run.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "certificate_object_impl.h"
#include "common/trace.h"
#include "common/trace_testing.h"
#include "network/interruptible_socket.h"
#include "network/ssl/certificate.h"
#include "ssl_socket.h"
#include "stream_bench.h"

namespace {

// Sets up a TLS connection inside one process and passes both ends to StreamBench::Run, the client
// as sender and the server as receiver. TlsEnd and RawSslEnd offer the same Send, Receive and
// EndSending, so one driver can run either implementation. In both benchmarks the server's half of
// the handshake runs on a second thread, because each half waits for messages from the other. Both
// servers present the certificate from ServerIdentity, and the label is set only once the
// handshake has succeeded.
constexpr uint16_t ClientRole = 0;
constexpr uint16_t ServerRole = 1;
// The server presents its certificate, the client verifies it.
constexpr uint32_t ServerCertificatePolicy = 2;
constexpr uint32_t DefaultCipherPolicy = 0;

// A self-signed RSA certificate and its key, made once.
struct Identity {
  Network::X509Ptr Certificate;
  Network::EvpPkeyPtr Key;
};

const Identity& ServerIdentity() {
  static const Identity identity = [] {
    Identity made;
    made.Key.reset(EVP_RSA_gen(2048));
    made.Certificate.reset(X509_new());
    X509* certificate = made.Certificate.get();
    // X.509 versions are encoded from zero, so 2 stands for version 3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // The offsets are seconds from now: valid from an hour ago until a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, made.Key.get());
    // Signing comes last because the signature covers the fields set above; changing one of them
    // afterwards would make it invalid.
    X509_sign(certificate, made.Key.get(), EVP_sha256());
    return made;
  }();
  return identity;
}

// Accepts the self-signed certificate that OpenSSL rejects.
class AcceptAll : public Network::CheckCertificateCallback {
 public:
  bool Check(const Network::CertificateObject&, Network::CertificateVerifyInfo&) override {
    return true;
  }
};

// Only the server role gets a certificate and a key; for the client both stay as TlsSocketState
// initialises them.
Network::TlsSocketState StateOf(uint16_t role) {
  Network::TlsSocketState state;
  state.Role = role;
  state.CertificatePolicy = ServerCertificatePolicy;
  state.CipherPolicy = DefaultCipherPolicy;
  if (role == ServerRole) {
    const Identity& identity = ServerIdentity();
    // Given a null pointer, i2d_X509 allocates the buffer itself and stores its address in der,
    // which has to be freed here.
    unsigned char* der = nullptr;
    const int size = i2d_X509(identity.Certificate.get(), &der);
    state.Certificate.assign(der, der + size);
    OPENSSL_free(der);
    // der must be null again before the next call: with a non-null pointer i2d_PrivateKey writes
    // to that address, which has just been freed, instead of allocating.
    der = nullptr;
    const int keySize = i2d_PrivateKey(identity.Key.get(), &der);
    std::vector<uint8_t> blob;
    Network::MakeKeyData(der, static_cast<size_t>(keySize),
                         Network::EVP2KeyType(EVP_PKEY_get_base_id(identity.Key.get())))
        ->CopyDataTo(blob);
    // Wipes the encoded private key before its memory is released.
    OPENSSL_clear_free(der, static_cast<size_t>(keySize));
    state.PrivateKey = Network::SecretBytes(blob.data(), blob.size());
  }
  return state;
}

// One end through our TLS socket. Ending the sending shuts the descriptor's
// sending direction, so that the draining peer sees the end of the stream.
class TlsEnd {
 public:
  TlsEnd(std::unique_ptr<Network::SSLSocket> socket, int descriptor)
      : Socket(std::move(socket)), Descriptor(descriptor) {}
  bool Send(const char* data, size_t size) {
    return Socket->Send(data, size, nullptr, 0, nullptr, 0);
  }
  size_t Receive(char* buffer, size_t size, bool partial) {
    return Socket->Receive(buffer, size, nullptr, 0, partial);
  }
  void EndSending() { shutdown(Descriptor, SHUT_WR); }

 private:
  std::unique_ptr<Network::SSLSocket> Socket;
  // Kept for EndSending alone; this class does not close it.
  int Descriptor;
};

// The suite a handshake traced ("SSL connection using ..."), for the label.
class CipherTrace : public Common::TraceSink {
 public:
  // The two halves of the handshake run on different threads and may both trace, hence the lock.
  // substr stops at the end of a shorter line, which then does not match. The name is narrowed one
  // char16_t at a time, which is enough for ASCII, and a later match replaces an earlier one.
  void OnText(const void*, uint32_t, uint32_t, uint32_t, const char16_t* text) override {
    const std::u16string_view prefix = u"SSL connection using ";
    const std::u16string_view line(text);
    if (line.substr(0, prefix.size()) == prefix) {
      std::lock_guard guard(Lock);
      Cipher.assign(line.begin() + prefix.size(), line.end());
    }
  }
  void OnRecord(const void*, uint32_t, uint32_t, uint32_t, const char16_t*,
                const Common::TraceField*, size_t) override {}
  void OnError(const void*, uint32_t, const Common::Error&) override {}
  bool IsEnabled() const override { return true; }

  // Returns a copy and leaves Cipher set; the result is empty if no line has matched.
  std::string Taken() {
    std::lock_guard guard(Lock);
    return Cipher;
  }

 private:
  std::mutex Lock;
  std::string Cipher;
};

// One end of raw OpenSSL over its descriptor, which it owns.
class RawSslEnd {
 public:
  RawSslEnd(Network::SslCtxPtr context, int descriptor)
      : Context(std::move(context)), Ssl(SSL_new(Context.get())), Descriptor(descriptor) {
    SSL_set_fd(Ssl.get(), descriptor);
  }
  ~RawSslEnd() {
    // SSL_set_fd does not hand the descriptor over, so freeing Ssl leaves it open and it has to be
    // closed separately. Ssl goes first, while its descriptor is still valid.
    Ssl.reset();
    close(Descriptor);
  }
  bool Handshake(bool server) { return (server ? SSL_accept(Ssl.get()) : SSL_connect(Ssl.get())) == 1; }
  bool Send(const char* data, size_t size) {
    while (size > 0) {
      // SSL_write takes an int length, so larger sizes go out in parts: 3221225472 bytes become a
      // call for 2147483647 and then one for 1073741825, if each call writes all it is given.
      const int written = SSL_write(Ssl.get(), data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (written <= 0) {
        return false;
      }
      data += written;
      size -= static_cast<size_t>(written);
    }
    return true;
  }
  size_t Receive(char* buffer, size_t size, bool partial) {
    return StreamBench::ReceiveWith(
        [this](char* next, size_t left) {
          return SSL_read(Ssl.get(), next, static_cast<int>(std::min<size_t>(left, INT_MAX)));
        },
        buffer, size, partial);
  }
  void EndSending() { shutdown(Descriptor, SHUT_WR); }
  // Call it after a successful handshake, as no cipher has been negotiated before that.
  std::string Cipher() const { return SSL_CIPHER_get_name(SSL_get_current_cipher(Ssl.get())); }

 private:
  Network::SslCtxPtr Context;
  Network::SslPtr Ssl;
  int Descriptor;
};

void BM_TlsThroughputOurSocket(benchmark::State& state) {
  Network::InitOpenSsl();
  const auto [clientFd, serverFd] = StreamBench::SocketPair();
  std::unique_ptr<Network::SSLSocket> server;
  std::unique_ptr<Network::SSLSocket> client;
  auto cipher = std::make_shared<CipherTrace>();
  // Installed before the handshake so that its trace line is caught, and removed on both the
  // success and the failure path, so the sink is gone before the measurement.
  Common::Testing::InstallTraceSink(cipher);
  try {
    server = Network::MakeTlsSocket(StateOf(ServerRole), CreateInterruptibleSocket(serverFd), nullptr);
    client = Network::MakeTlsSocket(StateOf(ClientRole), CreateInterruptibleSocket(clientFd),
                                    std::make_shared<AcceptAll>());
    auto accepting = std::async(std::launch::async, [&] { server->Accept(); });
    client->Connect();
    // Rethrows here what Accept threw on the other thread, so one catch covers both ends. If
    // Connect throws first, the future's destructor waits for Accept to return while server still
    // exists.
    accepting.get();
  } catch (const Common::Error&) {
    Common::Testing::RemoveTraceSinks();
    state.SkipWithError("handshake failed");
    return;
  }
  Common::Testing::RemoveTraceSinks();
  state.SetLabel(cipher->Taken());
  TlsEnd sender(std::move(client), clientFd);
  TlsEnd receiver(std::move(server), serverFd);
  StreamBench::Run(state, StreamBench::Measure::Throughput, sender, receiver);
}

void BM_TlsThroughputRawOpenSsl(benchmark::State& state) {
  Network::InitOpenSsl();
  const auto [clientFd, serverFd] = StreamBench::SocketPair();
  Network::SslCtxPtr serverContext(SSL_CTX_new(TLS_server_method()));
  // The certificate and key go into the context before RawSslEnd calls SSL_new, which takes its
  // settings from the context at that moment.
  SSL_CTX_use_certificate(serverContext.get(), ServerIdentity().Certificate.get());
  SSL_CTX_use_PrivateKey(serverContext.get(), ServerIdentity().Key.get());
  RawSslEnd server(std::move(serverContext), serverFd);
  // A client context does not enforce verification by default, so the self-signed certificate
  // needs no callback here.
  RawSslEnd client(Network::SslCtxPtr(SSL_CTX_new(TLS_client_method())), clientFd);
  auto accepting = std::async(std::launch::async, [&] { return server.Handshake(true); });
  const bool connected = client.Handshake(false);
  // get() stands first so that the accepting thread is waited for even when the client's half has
  // failed.
  if (!accepting.get() || !connected) {
    state.SkipWithError("handshake failed");
    return;
  }
  state.SetLabel(client.Cipher());
  StreamBench::Run(state, StreamBench::Measure::Throughput, client, server);
}

// Wall-clock time counts, since the CPU time of one thread would leave out its waits for the other
// end.
BENCHMARK(BM_TlsThroughputRawOpenSsl)->UseRealTime();
BENCHMARK(BM_TlsThroughputOurSocket)->UseRealTime();

}  // namespace
