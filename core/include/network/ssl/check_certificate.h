#pragma once

// Checks of a TLS peer's certificates.
//
// During a handshake OpenSSL calls the socket's verify callback once for
// every certificate of the peer's chain, and the callback hands the
// certificate to a CheckCertificateCallback. An optional check is consulted
// for every certificate, whatever OpenSSL decided; a check that is not
// optional only for certificates that OpenSSL rejected.
//
// Checks run on the thread of the handshake and never throw: an error
// inside a check is an answer of false. The order of the virtual operations
// of CheckCertificateCallback is part of the contract.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/text.h"
#include "network/ssl/certificate.h"

namespace Network {

enum class VerifyStatus : uint32_t {
  // OpenSSL found no error for the certificate.
  Verified = 1,
  // A check failed: an error while checking, or no trusted match.
  CheckFailed = 2,
  // OpenSSL found an error for the certificate.
  NotVerified = 3,
  // The certificate names another protocol.
  ProtocolMismatch = 6,
};

// What travels with one call of Check.
struct CertificateVerifyInfo {
  // The socket's verification text.
  String Text;
  // OpenSSL's verification error for the certificate, -1 for none.
  int32_t Error = -1;
  // 0 for the peer's own certificate; for one without error, -1 for any
  // other; for one with an error, the depth OpenSSL reports.
  int32_t Depth = 0;
  VerifyStatus Status = VerifyStatus::Verified;
};

class CheckCertificateCallback {
 public:
  virtual ~CheckCertificateCallback() = default;
  // True accepts the certificate; a check that rejects may set info.Status.
  virtual bool Check(const CertificateObject& certificate, CertificateVerifyInfo& info) = 0;
  virtual bool IsOptional() const { return false; }
};

// The protocol number of the certificate's "nsComment" extension. Throws
// 0x40014 when the certificate has no extensions, no "nsComment" or no
// number in it.
uint32_t ExtractProtocolID(const CertificateObject& certificate);

// Accepts the peer's own certificate only when it names the expected
// protocol, and every other certificate of the chain. Optional.
class CheckCertificateAgainstProtocol : public CheckCertificateCallback {
 public:
  explicit CheckCertificateAgainstProtocol(uint32_t expectedProtocolId)
      : ExpectedProtocolId(expectedProtocolId) {}
  bool Check(const CertificateObject& certificate, CertificateVerifyInfo& info) override;
  bool IsOptional() const override { return true; }

 private:
  const uint32_t ExpectedProtocolId;
};

// Accepts a certificate that is in the trusted folder, or that a CA
// certificate of the folder issued, directly or through CA certificates of
// the chain; every certificate on that path must be valid now. The folder
// is the absolute path or "file" URI of the setting "TrustedCertificates"
// under HKEY_LOCAL_MACHINE "Software\Korvane\Encryption\Server", read on
// every call. Not optional.
class CheckCertificateAgainstKorvaneTrusted : public CheckCertificateCallback {
 public:
  bool Check(const CertificateObject& certificate, CertificateVerifyInfo& info) override;
};

// Runs its members in the order they were added and fails at the first that
// fails; for a certificate OpenSSL accepted (status Verified) only the
// optional members run. Optional when a member is.
class CheckCertificateAgainstChecklist : public CheckCertificateCallback {
 public:
  void Add(std::shared_ptr<CheckCertificateCallback> check);
  bool Check(const CertificateObject& certificate, CertificateVerifyInfo& info) override;
  bool IsOptional() const override;

 private:
  std::vector<std::shared_ptr<CheckCertificateCallback>> Checks;
};

}  // namespace Network
