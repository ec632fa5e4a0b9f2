// Seeds of the certificate target: certificates made by the tests'
// certificate maker in the main forms (EC and RSA keys, CA and issued,
// alternative names, comments, no extensions, outside their validity),
// each followed by the key blob the certificate object exports; then two
// store files in PEM.
#include <cstdint>
#include <string>
#include <vector>

#include "certificate_object_impl.h"
#include "fuzz/seed_certificates.h"
#include "fuzz/seed_writer.h"
#include "testing/test_certificates.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Seed(const Testing::TestCertificate& made, bool withKey) {
  const Bytes der = made.Der();
  Bytes seed{static_cast<uint8_t>(der.size()), static_cast<uint8_t>(der.size() >> 8)};
  seed.insert(seed.end(), der.begin(), der.end());
  if (withKey) {
    const Network::CertificateObjectImpl object(made.CopyCertificate(), made.CopyKey(), nullptr, 0);
    Bytes blob;
    object.GetPrivateKey()->CopyDataTo(blob);
    seed.insert(seed.end(), blob.begin(), blob.end());
  }
  return seed;
}

bool WriteSeeds(FuzzSeeds::SeedWriter& seeds) {
  bool written = true;

  const Testing::TestCertificate authority =
      Testing::MakeCertificate(FuzzSeeds::SeedAuthoritySpec());
  written &= seeds.Write(Seed(authority, true));

  written &=
      seeds.Write(Seed(Testing::MakeCertificate(FuzzSeeds::SeedIssuedSpec(authority)), true));

  Testing::CertificateSpec rsa;
  rsa.CommonName = "rsa";
  rsa.Key = Testing::TestKeyKind::Rsa;
  written &= seeds.Write(Seed(Testing::MakeCertificate(rsa), true));

  Testing::CertificateSpec plain;
  plain.CommonName = "version one";
  plain.NoExtensions = true;
  written &= seeds.Write(Seed(Testing::MakeCertificate(plain), false));

  Testing::CertificateSpec expired;
  expired.NotBeforeSeconds = -40L * 86400;
  expired.NotAfterSeconds = -10L * 86400;
  expired.NsComment = "12";
  written &= seeds.Write(Seed(Testing::MakeCertificate(expired), false));

  Testing::CertificateSpec later;
  later.NotBeforeSeconds = 86400;
  later.NotAfterSeconds = 100L * 365 * 86400;
  later.DnsNames = {"later.test"};
  const Testing::TestCertificate laterMade = Testing::MakeCertificate(later);
  written &= seeds.Write(Seed(laterMade, true));
  // Store files: a certificate with its key, and a chain without keys.
  written &= seeds.Write(laterMade.CertificatePem() + laterMade.KeyPem());
  written &= seeds.Write(laterMade.CertificatePem() + authority.CertificatePem());
  return written;
}

}  // namespace

int main(int argc, char** argv) { return FuzzSeeds::Main(argc, argv, WriteSeeds); }
