#pragma once

// The verify callback of TLS contexts that verify their peer: it hands the
// peer's certificates to the socket's certificate check.

#include <openssl/x509.h>

#include "common/text.h"
#include "network/ssl/check_certificate.h"

namespace Network {

// What a verifying context holds as its ex-data index 0 (borrowed: the
// socket owns it and outlives its context).
struct VerifyData {
  // The socket's check, or null; borrowed from the socket's parameters.
  CheckCertificateCallback* Check = nullptr;
  // Copied into every CertificateVerifyInfo.
  String Text;
};

// OpenSSL's verdict preverified, replaced by the check's answer for every
// certificate with an optional check, and for the rejected ones with a
// mandatory check. Whenever a check would have to be consulted but cannot
// be (a missing link to the check, no current certificate, no memory), the
// certificate is rejected. Catches everything.
int VerifyCallback(int preverified, X509_STORE_CTX* storeContext) noexcept;

}  // namespace Network
