#pragma once

// The certificates of a trusted folder, parsed once, and the test that a
// certificate chains to them.
//
// A TrustedFolder is immutable once made: many handshakes may walk one at
// the same time through a shared_ptr<const TrustedFolder>. OpenSSL's X509
// objects allow such concurrent reads (their cached extension data is
// filled under the object's own lock; the parse fills it first anyway).

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "network/ssl/certificate.h"
#include "network/ssl/uri.h"
#include "openssl_ptr.h"

namespace Network {

using Thumbprint = std::array<uint8_t, 20>;

struct TrustedFolder {
  // Copies of every certificate the folder held when it was parsed.
  std::vector<X509Ptr> Certificates;
  // Their SHA-1 thumbprints, sorted.
  std::vector<Thumbprint> Thumbprints;

  bool Holds(const Thumbprint& thumbprint) const;
};

// The certificates of the folder at location, as OpenCertificateFolder (not
// creating it, sub-folders included) lists them now. Throws what the store
// throws; null after an assertion when the store gives no folder or no
// iterator.
std::shared_ptr<const TrustedFolder> ParseTrustedFolder(const Uri& location);

// True when certificate is valid now and either is in the folder or was
// issued by a CA certificate of the folder, directly or through CA
// certificates of its chain (GetChain). Every issuer on that path is a CA
// certificate valid now whose name and key identifiers match its subject
// (X509_check_issued) and whose key verifies the subject's signature. Each
// chain certificate serves at most once, so a call makes at most (folder
// size + chain length) x (chain length + 1) issuer tests. Throws
// Common::Error from the certificate object and std::bad_alloc.
bool ChainsToTrustedFolder(const CertificateObject& certificate, const TrustedFolder& folder);

}  // namespace Network
