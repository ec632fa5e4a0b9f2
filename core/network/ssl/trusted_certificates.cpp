// The check of a certificate against the trusted folder that a setting names.
#include <exception>
#include <memory>

#include "common/assert.h"
#include "common/error.h"
#include "common/registry/read_value.h"
#include "common/registry/registry.h"
#include "common/trace.h"
#include "network/ssl/check_certificate.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/uri.h"
#include "openssl_error_mark.h"
#include "trusted_folder.h"
#include "trusted_folder_cache.h"

namespace Network {
namespace {

bool IsTrusted(const CertificateObject& certificate) {
  String setting;
  if (Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Encryption\\Server",
                                u"TrustedCertificates", setting, 0)) {
    return false;
  }
  if (!setting.empty() && setting.back() == u'/') {
    setting.pop_back();
  }
  const std::unique_ptr<Uri> uri = CreateUri(setting.c_str());
  TALVERN_ASSERT(uri.get());
  if (!uri) {
    return false;
  }
  // Trust anchors are never read from a folder relative to the working
  // directory, which is whatever the host happened to start in.
  const String& path = uri->GetPath();
  if (!uri->GetAuthority().empty() || path.empty() || path.front() != u'/') {
    TraceError(Common::TraceWarning,
               Common::Error(ErrorBadLocation, setting.c_str(), TALVERN_LOCATION));
    return false;
  }
  const std::shared_ptr<const TrustedFolder> folder = GetTrustedFolder(setting, *uri);
  return folder && ChainsToTrustedFolder(certificate, *folder);
}

}  // namespace

bool CheckCertificateAgainstKorvaneTrusted::Check(const CertificateObject& certificate,
                                                  CertificateVerifyInfo& info) {
  // Nothing leaves a check: an error is an answer of false. Issuers that
  // do not verify, folder files that do not parse and malformed extensions
  // leave entries in OpenSSL's queue, which the handshake would read as its
  // own failure.
  const OpenSslErrorMark mark;
  try {
    if (IsTrusted(certificate)) {
      return true;
    }
  } catch (const Common::Error&) {
  } catch (const std::exception&) {
  }
  info.Status = VerifyStatus::CheckFailed;
  return false;
}

}  // namespace Network
