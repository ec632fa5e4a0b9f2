#pragma once

// The TLS context of a TLS socket: method by role, options, the cipher
// policy's protocol limits and Diffie-Hellman parameters, the socket's own
// certificate and key, and the cipher list of a connection.

#include <openssl/ssl.h>

#include <cstdint>

#include "common/error.h"
#include "openssl_ptr.h"

namespace Network {

// The client method for role 0, the server method for role 1, the general
// one otherwise; no renegotiation. Cipher policy 1 (anonymous suites) gets
// security level 0 and TLS 1.2 at most on this context, with a warning
// traced; every policy but 2 gets the process's DH parameters. Throws
// 0x30412 (no text) when OpenSSL makes no context.
SslCtxPtr MakeTlsContext(uint16_t role, uint32_t cipherPolicy);

// Throws 0x3041B "SSL: Failed to obtain the certificate." for a null
// certificate, "SSL: Failed to use the certificate." when the context does
// not take it; both with OpenSSL's queue as reasons.
void SetCertificateToSslContext(SSL_CTX* context, X509* certificate);
// A null key does nothing. Throws 0x3041C "SSL: Failed to use the private
// key." (with the queue) or 0x3041D "SSL: The private key does not match.".
void SetPrivateKeyToSslContext(SSL_CTX* context, EVP_PKEY* key);

// The list of CipherListOf on the connection; success where the policy has
// none. A list OpenSSL refuses gives 0x30412 "Failed to set the list of SSL
// encryption algorithms." with the queue as reasons.
Common::Error SetCipherList(SSL* connection, uint32_t cipherPolicy, bool aes256First);

}  // namespace Network
