#pragma once

// The certificates both certificate seed programs start from: an authority
// and a server certificate it issued with alternative names and a comment.

#include "testing/test_certificates.h"

namespace FuzzSeeds {

inline Testing::CertificateSpec SeedAuthoritySpec() {
  Testing::CertificateSpec spec;
  spec.CommonName = "seed authority";
  spec.SubjectEntries = {{"O", "Seeds"}, {"C", "XX"}};
  spec.IsCa = true;
  return spec;
}

// The result points at authority, which must outlive every use of it.
inline Testing::CertificateSpec SeedIssuedSpec(const Testing::TestCertificate& authority) {
  Testing::CertificateSpec spec;
  spec.CommonName = "server.test";
  spec.Issuer = &authority;
  spec.DnsNames = {"server.test", "alt.server.test"};
  spec.IpAddresses = {"127.0.0.1", "::1"};
  spec.NsComment = "protocol 7";
  spec.Serial = 2;
  return spec;
}

}  // namespace FuzzSeeds
