#include "tls_verify.h"

#include <openssl/ssl.h>

#include "certificate_object_impl.h"
#include "common/assert.h"
#include "common/cancellation_disabled.h"

namespace Network {
namespace {

constexpr int Rejected = 0;
constexpr int Accepted = 1;

VerifyData* VerifyDataOf(X509_STORE_CTX* storeContext) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TALVERN_ASSERT(ssl);
  if (!ssl) {
    return nullptr;
  }
  SSL_CTX* sslCtx = SSL_get_SSL_CTX(ssl);
  TALVERN_ASSERT(sslCtx);
  if (!sslCtx) {
    return nullptr;
  }
  auto* vfyData = static_cast<VerifyData*>(SSL_CTX_get_ex_data(sslCtx, 0));
  TALVERN_ASSERT(vfyData);
  return vfyData;
}

int Verify(int preverified, X509_STORE_CTX* storeContext) {
  VerifyData* record = VerifyDataOf(storeContext);
  if (!record) {
    // Without the record nobody knows whether a check wanted to see this
    // certificate; rejecting is the answer that skips no check.
    return Rejected;
  }
  CheckCertificateCallback* check = record->Check;
  const bool optional = check && check->IsOptional();
  if (!optional && preverified != 0) {
    return preverified;
  }
  X509* current = X509_STORE_CTX_get_current_cert(storeContext);
  if (!current) {
    return Rejected;
  }
  X509Ptr copy(X509_dup(current));
  if (!copy) {
    return Rejected;
  }
  const CertificateObjectImpl certificate(std::move(copy), nullptr, nullptr, storeContext);
  CertificateVerifyInfo info;
  info.Text = record->Text;
  if (certificate.IsVerified()) {
    if (!optional) {
      return Accepted;
    }
    info.Status = VerifyStatus::Verified;
    info.Error = -1;
    info.Depth = current == X509_STORE_CTX_get0_cert(storeContext) ? 0 : -1;
    return check->Check(certificate, info) ? Accepted : Rejected;
  }
  if (!check) {
    return Rejected;
  }
  info.Status = VerifyStatus::NotVerified;
  info.Error = X509_STORE_CTX_get_error(storeContext);
  info.Depth = X509_STORE_CTX_get_error_depth(storeContext);
  return check->Check(certificate, info) ? Accepted : Rejected;
}

}  // namespace

int VerifyCallback(int preverified, X509_STORE_CTX* storeContext) noexcept {
  // A check may read files (cancellation points): no forced unwind may
  // start inside a noexcept function.
  const Common::Detail::CancellationDisabled noCancellation;
  try {
    return Verify(preverified, storeContext);
  } catch (...) {
    // A certificate object that cannot be built, or no memory: the check
    // could not be consulted, so the certificate is not taken on OpenSSL's
    // word alone.
    return Rejected;
  }
}

}  // namespace Network
