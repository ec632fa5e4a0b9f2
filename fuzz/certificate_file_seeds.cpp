// Seeds of the certificate file target: a trusted folder's file and a
// listed file, PEM as stores write them and as people leave them, made by
// the tests' certificate maker: an authority and a key with the certificate
// it issued, both in one file, a chain through an intermediate authority, a
// certificate of an authority of the same name and another key, an RSA
// pair, a certificate beside an encrypted key, CRLF line ends with text
// between the blocks, and a version one certificate outside its validity,
// twice.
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

// The target's input: the 16-bit little-endian length of the trusted
// folder's file, that file, then the file that is listed.
std::string Seed(const std::string& trusted, const std::string& listed) {
  std::string seed{static_cast<char>(trusted.size()), static_cast<char>(trusted.size() >> 8)};
  return seed + trusted + listed;
}

bool WriteSeeds(FuzzSeeds::SeedWriter& seeds) {
  bool written = true;
  const Testing::TestCertificate authority =
      Testing::MakeCertificate(FuzzSeeds::SeedAuthoritySpec());
  const std::string authorityPem = authority.CertificatePem();
  const Testing::TestCertificate issued =
      Testing::MakeCertificate(FuzzSeeds::SeedIssuedSpec(authority));
  written &= seeds.Write(Seed(authorityPem, issued.KeyPem() + issued.CertificatePem()));
  written &= seeds.Write(Seed("", authorityPem + issued.CertificatePem() + issued.KeyPem()));

  // A chain through an intermediate authority, presented leaf first.
  Testing::CertificateSpec intermediateSpec = FuzzSeeds::SeedAuthoritySpec();
  intermediateSpec.CommonName = "seed intermediate";
  intermediateSpec.Issuer = &authority;
  intermediateSpec.Serial = 3;
  const Testing::TestCertificate intermediate = Testing::MakeCertificate(intermediateSpec);
  const Testing::TestCertificate leaf =
      Testing::MakeCertificate(FuzzSeeds::SeedIssuedSpec(intermediate));
  written &= seeds.Write(Seed(authorityPem, leaf.CertificatePem() + intermediate.CertificatePem()));

  // An authority of the same name but another key: the names match, the
  // signature does not.
  const Testing::TestCertificate impostor =
      Testing::MakeCertificate(FuzzSeeds::SeedAuthoritySpec());
  written &= seeds.Write(
      Seed(authorityPem,
           Testing::MakeCertificate(FuzzSeeds::SeedIssuedSpec(impostor)).CertificatePem()));

  Testing::CertificateSpec rsaSpec;
  rsaSpec.CommonName = "rsa";
  rsaSpec.Key = Testing::TestKeyKind::Rsa;
  const Testing::TestCertificate rsa = Testing::MakeCertificate(rsaSpec);
  written &= seeds.Write(Seed(rsa.CertificatePem(), rsa.KeyPem() + rsa.CertificatePem()));

  const std::string encrypted = EncryptedKeyPem(issued);
  written &=
      !encrypted.empty() && seeds.Write(Seed(authorityPem, encrypted + issued.CertificatePem()));

  written &= seeds.Write(Seed(WithCrLf("The seed authority:\n" + authorityPem),
                              WithCrLf("Issued by it:\n" + issued.CertificatePem() +
                                       "\nIts key:\n" + issued.KeyPem() + "end\n")));

  Testing::CertificateSpec plainSpec;
  plainSpec.CommonName = "version one";
  plainSpec.NoExtensions = true;
  plainSpec.NotBeforeSeconds = -40L * 86400;
  plainSpec.NotAfterSeconds = -10L * 86400;
  const std::string plain = Testing::MakeCertificate(plainSpec).CertificatePem();
  written &= seeds.Write(Seed(plain, plain + plain));
  return written;
}

}  // namespace

int main(int argc, char** argv) { return FuzzSeeds::Main(argc, argv, WriteSeeds); }
