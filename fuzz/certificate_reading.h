#pragma once

// What the certificate targets do with a certificate object, as its callers
// do: read it through every accessor, each refusal's text rendered.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "certificate_object_impl.h"
#include "common/error.h"
#include "common/error_text.h"
#include "network/ssl/certificate.h"
#include "network/ssl/check_certificate.h"

namespace FuzzSeeds {

// Each accessor on its own: a refused one does not keep the others from
// being read.
template <typename Call>
inline void Try(Call call) {
  try {
    call();
  } catch (const Common::Error& error) {
    (void)Common::GetErrorText(error);
  }
}

inline void ReadAll(Network::CertificateObject& certificate) {
  Try([&] { (void)certificate.GetName(); });
  Try([&] { (void)certificate.IsVerified(); });
  Try([&] { (void)certificate.IsSelfSigned(); });
  Try([&] { (void)certificate.IsOutsideValidity(); });
  Try([&] {
    if (certificate.HasPrivateKey()) {
      const std::unique_ptr<Network::KeyData> key = certificate.GetPrivateKey();
      std::vector<uint8_t> bytes;
      (void)key->CopyData(bytes);
      (void)key->GetType();
      key->CopyDataTo(bytes);
      (void)Network::DecodePrivateKey(bytes.data(), bytes.size());
    }
  });
  Try([&] { (void)certificate.Path(); });
  for (const uint32_t format : {Network::CertificateFormatDer, Network::CertificateFormatPem, 2u}) {
    Try([&] {
      std::vector<uint8_t> out;
      certificate.GetCertificate(out, format);
    });
  }
  Try([&] { (void)certificate.GetIssuer(); });
  Try([&] { (void)certificate.GetSubject(); });
  Try([&] { (void)certificate.GetSubjectAltNames(); });
  Try([&] {
    int64_t notBefore = 0;
    int64_t notAfter = 0;
    certificate.GetValidity(notBefore, notAfter);
  });
  Try([&] {
    std::vector<uint8_t> thumbprint;
    certificate.GetThumbprint(thumbprint);
    (void)Network::ThumbprintText(certificate);
  });
  Try([&] {
    std::vector<std::pair<std::string, std::string>> extensions;
    (void)certificate.GetExtensions(extensions);
  });
  Try([&] { (void)Network::ExtractProtocolID(certificate); });
}

}  // namespace FuzzSeeds
