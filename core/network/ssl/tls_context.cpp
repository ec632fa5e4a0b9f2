#include "tls_context.h"

#include <openssl/err.h>

#include "common/catalog.h"
#include "common/trace.h"
#include "dh_parameters.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/ssl_error.h"
#include "openssl_error_mark.h"
#include "ssl_socket.h"

namespace Network {
namespace {

constexpr uint32_t AnonymousCipherPolicy = 1;
constexpr uint32_t CipherPolicyWithoutDh = 2;

const SSL_METHOD* MethodOf(uint16_t role) {
  switch (role) {
    case 0:
      return TLS_client_method();
    case 1:
      return TLS_server_method();
    default:
      return TLS_method();
  }
}

[[noreturn]] void ThrowSslError(uint32_t code, uint32_t message, Common::ErrorLocation location) {
  throw RaiseSslError(Common::Error(code, GetMessage(message), location));
}

}  // namespace

SslCtxPtr MakeTlsContext(uint16_t role, uint32_t cipherPolicy) {
  SslCtxPtr context(SSL_CTX_new(MethodOf(role)));
  if (!context) {
    throw Common::Error(ErrorSslServerName, TALVERN_LOCATION);
  }
  // Legacy renegotiation stays off (OpenSSL 3's default) and no
  // renegotiation is done at all: a renegotiating peer could otherwise have
  // its handshake spliced onto another's connection.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  if (cipherPolicy == AnonymousCipherPolicy) {
    // Anonymous suites cannot run at OpenSSL 3's default security level and
    // do not exist in TLS 1.3; a peer that speaks only them is kept, on this
    // one context, and told about.
    SSL_CTX_set_security_level(context.get(), 0);
    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
    TraceAssertion(3, 3, 0,
                   "TLS context with anonymous cipher suites: the peer is not authenticated");
  }
  if (cipherPolicy != CipherPolicyWithoutDh) {
    // Set on the context, before any handshake, instead of a callback that
    // would make the parameters during the first one.
    if (EvpPkeyPtr parameters = DhParameters()) {
      if (SSL_CTX_set0_tmp_dh_pkey(context.get(), parameters.get()) == 1) {
        parameters.release();  // the context took it
      }
    }
  }
  return context;
}

void SetCertificateToSslContext(SSL_CTX* context, X509* certificate) {
  if (!certificate) {
    // So that the thrown error carries a reason, as OpenSSL's own failures do.
    ERR_raise(ERR_LIB_SSL, ERR_R_ASN1_LIB);
    ThrowSslError(ErrorSslCertificate, Common::Msg::SslObtainCertificateFailed, TALVERN_LOCATION);
  }
  if (SSL_CTX_use_certificate(context, certificate) <= 0) {
    ThrowSslError(ErrorSslCertificate, Common::Msg::SslUseCertificateFailed, TALVERN_LOCATION);
  }
}

void SetPrivateKeyToSslContext(SSL_CTX* context, EVP_PKEY* key) {
  if (!key) {
    return;
  }
  if (SSL_CTX_use_PrivateKey(context, key) < 1) {
    ThrowSslError(ErrorSslPrivateKey, Common::Msg::SslUsePrivateKeyFailed, TALVERN_LOCATION);
  }
  bool matches;
  {
    // The mismatch is the error thrown; OpenSSL's entries for it would stay
    // behind on the thread.
    const OpenSslErrorMark mark;
    matches = SSL_CTX_check_private_key(context) != 0;
  }
  if (!matches) {
    throw Common::Error(ErrorSslKeyMismatch, GetMessage(Common::Msg::SslPrivateKeyMismatch),
                        TALVERN_LOCATION);
  }
}

Common::Error SetCipherList(SSL* connection, uint32_t cipherPolicy, bool aes256First) {
  const char* list = CipherListOf(cipherPolicy, aes256First);
  if (!list) {
    return Common::NoError;
  }
  if (SSL_set_cipher_list(connection, list) != 1) {
    return RaiseSslError(Common::Error(
        ErrorSslServerName, GetMessage(Common::Msg::SslSetCipherListFailed), TALVERN_LOCATION));
  }
  return Common::NoError;
}

}  // namespace Network
