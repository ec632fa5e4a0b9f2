#include "trusted_folder.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <utility>

#include "certificate_object_impl.h"
#include "common/assert.h"
#include "network/ssl/certificate_folder.h"

namespace Network {
namespace {

// An independent OpenSSL copy of the object's certificate, made through its
// DER bytes so that any certificate object serves.
X509Ptr CopyOf(const CertificateObject& certificate) {
  std::vector<uint8_t> der;
  certificate.GetCertificate(der, CertificateFormatDer);
  return DecodeCertificate(der.data(), der.size());
}

// The digest as the object computes it; an object that gives another length
// matches nothing.
bool ThumbprintOf(const CertificateObject& certificate, Thumbprint& out) {
  std::vector<uint8_t> digest;
  certificate.GetThumbprint(digest);
  if (digest.size() != out.size()) {
    return false;
  }
  std::copy(digest.begin(), digest.end(), out.begin());
  return true;
}

// Inside its validity period now; a time OpenSSL cannot read counts as outside.
bool IsValidNow(X509* certificate) {
  return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

bool IsIssuerOf(X509* issuer, X509* subject) {
  if (X509_check_ca(issuer) != 1 || !IsValidNow(issuer) ||
      X509_check_issued(issuer, subject) != X509_V_OK) {
    return false;
  }
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  return key != nullptr && X509_verify(subject, key) == 1;
}

bool IssuedByFolder(X509* subject, const TrustedFolder& folder) {
  for (const X509Ptr& anchor : folder.Certificates) {
    if (IsIssuerOf(anchor.get(), subject)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool TrustedFolder::Holds(const Thumbprint& thumbprint) const {
  return std::binary_search(Thumbprints.begin(), Thumbprints.end(), thumbprint);
}

std::shared_ptr<const TrustedFolder> ParseTrustedFolder(const Uri& location) {
  const std::unique_ptr<CertificateFolder> folder = OpenCertificateFolder(location, false, true);
  TALVERN_ASSERT(folder.get());
  if (!folder) {
    return nullptr;
  }
  const std::unique_ptr<CertificateIterator> iter = folder->CreateCertificateIterator();
  TALVERN_ASSERT(iter.get());
  if (!iter) {
    return nullptr;
  }
  auto parsed = std::make_shared<TrustedFolder>();
  for (; iter->Valid(); iter->Next()) {
    const CertificateObject* certificate = iter->Current();
    if (certificate == nullptr) {
      continue;
    }
    X509Ptr copy = CopyOf(*certificate);
    Thumbprint thumbprint;
    if (!copy || !ThumbprintOf(*certificate, thumbprint)) {
      continue;
    }
    // Fills OpenSSL's cached extension data now, while one thread holds the copy.
    X509_check_ca(copy.get());
    parsed->Certificates.push_back(std::move(copy));
    parsed->Thumbprints.push_back(thumbprint);
  }
  std::sort(parsed->Thumbprints.begin(), parsed->Thumbprints.end());
  return parsed;
}

bool ChainsToTrustedFolder(const CertificateObject& certificate, const TrustedFolder& folder) {
  const X509Ptr peer = CopyOf(certificate);
  // The folder stands in for missing trust anchors, never for validity.
  if (!peer || !IsValidNow(peer.get())) {
    return false;
  }
  Thumbprint thumbprint;
  if (ThumbprintOf(certificate, thumbprint) && folder.Holds(thumbprint)) {
    return true;
  }

  std::vector<X509Ptr> chain;
  for (std::unique_ptr<CertificateIterator> links = certificate.GetChain(); links && links->Valid();
       links->Next()) {
    if (const CertificateObject* link = links->Current()) {
      if (X509Ptr copy = CopyOf(*link)) {
        chain.push_back(std::move(copy));
      }
    }
  }
  // Subjects whose issuers are still to be found; a chain certificate
  // becomes one at most once.
  std::vector<X509*> subjects{peer.get()};
  std::vector<bool> used(chain.size(), false);
  while (!subjects.empty()) {
    X509* subject = subjects.back();
    subjects.pop_back();
    if (IssuedByFolder(subject, folder)) {
      return true;
    }
    for (size_t i = 0; i < chain.size(); ++i) {
      if (!used[i] && IsIssuerOf(chain[i].get(), subject)) {
        used[i] = true;
        subjects.push_back(chain[i].get());
      }
    }
  }
  return false;
}

}  // namespace Network
