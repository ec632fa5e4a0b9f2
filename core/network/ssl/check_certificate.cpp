// The protocol check, the protocol number it reads, and the checklist.
#include "network/ssl/check_certificate.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/catalog.h"
#include "common/error.h"
#include "common/trace.h"
#include "network/ssl/error_codes.h"

namespace Network {
namespace {

[[noreturn]] void ThrowExtensionsNotFound(Common::ErrorLocation location) {
  throw Common::Error(ErrorCertificateExtensions,
                      GetMessage(Common::Msg::CertificateExtensionsNotFound), location);
}

bool IsStreamSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the number as formatted input of an unsigned 32-bit value does: white
// space, an optional sign (a minus negates modulo 2^32), then the digits up to
// the first other character. The text comes from a peer's certificate: one
// pass, stopping as soon as the value no longer fits.
uint32_t ParseProtocolNumber(const std::string& text) {
  size_t position = 0;
  while (position < text.size() && IsStreamSpace(text[position])) {
    ++position;
  }
  bool negative = false;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    negative = text[position] == '-';
    ++position;
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
    value = value * 10 + static_cast<uint64_t>(text[position] - '0');
    if (value > UINT32_MAX) {
      ThrowExtensionsNotFound(TALVERN_LOCATION);
    }
    ++digits;
  }
  if (digits == 0) {
    ThrowExtensionsNotFound(TALVERN_LOCATION);
  }
  const auto number = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>(0u - number) : number;
}

}  // namespace

uint32_t ExtractProtocolID(const CertificateObject& certificate) {
  std::vector<std::pair<std::string, std::string>> extensions;
  if (!certificate.GetExtensions(extensions)) {
    throw Common::Error(ErrorCertificateExtensions,
                        GetMessage(Common::Msg::CertificateExtensionsUnavailable),
                        TALVERN_LOCATION);
  }
  for (const auto& [name, value] : extensions) {
    if (name == "nsComment") {
      return ParseProtocolNumber(value);
    }
  }
  ThrowExtensionsNotFound(TALVERN_LOCATION);
}

bool CheckCertificateAgainstProtocol::Check(const CertificateObject& certificate,
                                            CertificateVerifyInfo& info) {
  // Only the peer's own certificate names the protocol.
  if (info.Depth != 0) {
    return true;
  }
  uint32_t protocolId = 0;
  try {
    protocolId = ExtractProtocolID(certificate);
  } catch (const Common::Error& error) {
    TraceError(Common::TraceDebug, error);
    info.Status = VerifyStatus::CheckFailed;
    return false;
  } catch (const std::exception&) {
    // Out of memory while reading the extensions: a check never throws.
    info.Status = VerifyStatus::CheckFailed;
    return false;
  }
  if (protocolId != ExpectedProtocolId) {
    info.Status = VerifyStatus::ProtocolMismatch;
    return false;
  }
  return true;
}

void CheckCertificateAgainstChecklist::Add(std::shared_ptr<CheckCertificateCallback> check) {
  Checks.push_back(std::move(check));
}

bool CheckCertificateAgainstChecklist::Check(const CertificateObject& certificate,
                                             CertificateVerifyInfo& info) {
  for (const std::shared_ptr<CheckCertificateCallback>& check : Checks) {
    // A certificate that OpenSSL accepted needs only the optional checks.
    if (info.Status == VerifyStatus::Verified && !check->IsOptional()) {
      continue;
    }
    if (!check->Check(certificate, info)) {
      return false;
    }
  }
  return true;
}

bool CheckCertificateAgainstChecklist::IsOptional() const {
  for (const std::shared_ptr<CheckCertificateCallback>& check : Checks) {
    if (check->IsOptional()) {
      return true;
    }
  }
  return false;
}

}  // namespace Network
