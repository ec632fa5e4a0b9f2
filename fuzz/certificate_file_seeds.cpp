// Seeds of the certificate file target: PEM files as stores write them and
// as people leave them, made by the tests' certificate maker: a CA
// certificate alone, a key and its certificate, an authority and the
// certificate it issued in one file, an RSA pair, a certificate beside an
// encrypted key, CRLF line ends with text between the blocks, a version one
// certificate outside its validity, and one certificate twice.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "fuzz/seed_certificates.h"
#include "fuzz/seed_writer.h"
#include "openssl_ptr.h"
#include "testing/test_certificates.h"

namespace {

// The key as PKCS#8 encrypted under a password, which the loader never asks
// for.
std::string EncryptedKeyPem(const Testing::TestCertificate& made) {
  const Network::BioPtr bio(BIO_new(BIO_s_mem()));
  char password[] = "seed password";
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), made.Key.get(), EVP_aes_128_cbc(), password,
                                            sizeof password - 1, nullptr, nullptr) != 1) {
    return {};
  }
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(size));
}

std::string WithCrLf(const std::string& text) {
  std::string result;
  for (const char character : text) {
    if (character == '\n') {
      result += '\r';
    }
    result += character;
  }
  return result;
}

bool WriteSeeds(FuzzSeeds::SeedWriter& seeds) {
  bool written = true;

  const Testing::TestCertificate authority =
      Testing::MakeCertificate(FuzzSeeds::SeedAuthoritySpec());
  written &= seeds.Write(authority.CertificatePem());

  const Testing::TestCertificate issued =
      Testing::MakeCertificate(FuzzSeeds::SeedIssuedSpec(authority));
  written &= seeds.Write(issued.KeyPem() + issued.CertificatePem());
  written &= seeds.Write(authority.CertificatePem() + issued.CertificatePem() + issued.KeyPem());

  Testing::CertificateSpec rsaSpec;
  rsaSpec.CommonName = "rsa";
  rsaSpec.Key = Testing::TestKeyKind::Rsa;
  const Testing::TestCertificate rsa = Testing::MakeCertificate(rsaSpec);
  written &= seeds.Write(rsa.KeyPem() + rsa.CertificatePem());

  const std::string encrypted = EncryptedKeyPem(issued);
  written &= !encrypted.empty() && seeds.Write(encrypted + issued.CertificatePem());

  written &= seeds.Write(WithCrLf("Issued by the seed authority:\n" + issued.CertificatePem() +
                                  "\nIts key:\n" + issued.KeyPem() + "end\n"));

  Testing::CertificateSpec plainSpec;
  plainSpec.CommonName = "version one";
  plainSpec.NoExtensions = true;
  plainSpec.NotBeforeSeconds = -40L * 86400;
  plainSpec.NotAfterSeconds = -10L * 86400;
  const Testing::TestCertificate plain = Testing::MakeCertificate(plainSpec);
  written &= seeds.Write(plain.CertificatePem());
  written &= seeds.Write(plain.CertificatePem() + plain.CertificatePem());
  return written;
}

}  // namespace

int main(int argc, char** argv) { return FuzzSeeds::Main(argc, argv, WriteSeeds); }
