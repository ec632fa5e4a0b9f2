/*
 * Builds X.509 certificates in memory with OpenSSL and turns them into DER, PEM and SHA-1 forms
 * for tests. MakeCertificate fills a blank certificate from the spec, adds the extensions once
 * names and public key are in place, and signs last, with the issuer's key or its own. Failed
 * checks throw through Require, which ends the build at that step. RSA certificates share one
 * process-wide key, while EC ones get a new key each.
 */
#include "testing/test_certificates.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace Testing {
namespace {

// Tests read no configuration of the machine.
[[maybe_unused]] const bool ConfigPinned = [] {
  // The final 1 replaces a value already in the environment. It runs during static initialisation
  // because OpenSSL reads its configuration when it initialises itself.
  setenv("OPENSSL_CONF", "/dev/null", 1);
  return true;
}();

void Require(bool condition, const char* what) {
  if (!condition) {
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

Network::EvpPkeyPtr MakeEcKey() {
  Network::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  Require(key != nullptr, "EC key");
  return key;
}

// The static pointer keeps the first reference and each caller gets one more, so releasing a
// returned key never destroys the shared one. If generation fails, call_once does not try again
// and every later call throws.
Network::EvpPkeyPtr SharedRsaKey() {
  static std::once_flag once;
  static EVP_PKEY* shared = nullptr;
  std::call_once(once, [] { shared = EVP_RSA_gen(2048); });
  Require(shared != nullptr, "RSA key");
  EVP_PKEY_up_ref(shared);
  return Network::EvpPkeyPtr(shared);
}

// The context supplies the issuer and subject certificates to values computed from them, such as
// "hash". X509_add_ext stores a copy, so the extension is freed here in either case, before the
// check that may throw.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Require(extension != nullptr, "extension");
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  Require(added == 1, "add extension");
}

// BIO_get_mem_data points into the BIO's own memory, so the text is copied out while the BIO still
// lives.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestCertificate MakeCertificate(const CertificateSpec& spec) {
  TestCertificate made;
  made.Key = spec.Key == TestKeyKind::Rsa ? SharedRsaKey() : MakeEcKey();
  made.Certificate.reset(X509_new());
  X509* certificate = made.Certificate.get();
  Require(certificate != nullptr, "X509_new");
  // The encoded version counts from zero: 2 means version 3, which extensions require, and 0 means
  // version 1.
  Require(X509_set_version(certificate, spec.NoExtensions ? 0 : 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), spec.Serial);
  Require(X509_gmtime_adj(X509_getm_notBefore(certificate), spec.NotBeforeSeconds) != nullptr,
          "notBefore");
  Require(X509_gmtime_adj(X509_getm_notAfter(certificate), spec.NotAfterSeconds) != nullptr,
          "notAfter");

  X509_NAME* subject = X509_get_subject_name(certificate);
  auto addEntry = [subject](const std::string& field, const std::string& value) {
    // Position -1 with set 0 appends each entry as a new component, so the subject keeps the order
    // of the calls, common name first.
    Require(X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(value.c_str()),
                                       static_cast<int>(value.size()), -1, 0) == 1,
            "subject entry");
  };
  addEntry("CN", spec.CommonName);
  for (const auto& [field, value] : spec.SubjectEntries) {
    addEntry(field, value);
  }
  // A self-signed certificate is its own issuer. The issuer name is copied from the subject, so
  // the subject must be complete by now.
  X509* issuer = spec.Issuer ? spec.Issuer->Certificate.get() : certificate;
  EVP_PKEY* signingKey = spec.Issuer ? spec.Issuer->Key.get() : made.Key.get();
  Require(X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) == 1, "issuer");
  Require(X509_set_pubkey(certificate, made.Key.get()) == 1, "public key");

  if (!spec.NoExtensions) {
    // "hash" is computed from the subject's public key, which therefore has to be set earlier.
    AddExtension(certificate, issuer, NID_subject_key_identifier, "hash");
    if (spec.IsCa) {
      AddExtension(certificate, issuer, NID_basic_constraints, "critical,CA:TRUE");
      AddExtension(certificate, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      AddExtension(certificate, issuer, NID_basic_constraints, "CA:FALSE");
    }
    std::string altNames;
    for (const std::string& name : spec.DnsNames) {
      altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
    }
    for (const std::string& address : spec.IpAddresses) {
      altNames += (altNames.empty() ? "IP:" : ",IP:") + address;
    }
    if (!altNames.empty()) {
      AddExtension(certificate, issuer, NID_subject_alt_name, altNames);
    }
    if (spec.NsComment) {
      AddExtension(certificate, issuer, NID_netscape_comment, *spec.NsComment);
    }
  }
  // The signature covers everything set above, so later changes would invalidate it. Success
  // returns the signature's length, not 1.
  Require(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "sign");
  return made;
}

std::vector<uint8_t> TestCertificate::Der() const {
  unsigned char* bytes = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, and it must go back
  // through OPENSSL_free.
  const int size = i2d_X509(Certificate.get(), &bytes);
  Require(size > 0, "DER");
  std::vector<uint8_t> der(bytes, bytes + size);
  OPENSSL_free(bytes);
  return der;
}

std::string TestCertificate::CertificatePem() const {
  Network::BioPtr bio(BIO_new(BIO_s_mem()));
  Require(bio && PEM_write_bio_X509(bio.get(), Certificate.get()) == 1, "certificate PEM");
  return BioText(bio.get());
}

std::string TestCertificate::KeyPem() const {
  Network::BioPtr bio(BIO_new(BIO_s_mem()));
  Require(bio && PEM_write_bio_PrivateKey(bio.get(), Key.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr) == 1,
          "key PEM");
  return BioText(bio.get());
}

std::vector<uint8_t> TestCertificate::Thumbprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Require(X509_digest(Certificate.get(), EVP_sha1(), digest, &size) == 1, "digest");
  return std::vector<uint8_t>(digest, digest + size);
}

std::string TestCertificate::ThumbprintHex() const {
  static const char Digits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t byte : Thumbprint()) {
    // High half first: byte 0x3F becomes "3F".
    text += Digits[byte >> 4];
    text += Digits[byte & 0xF];
  }
  return text;
}

Network::X509Ptr TestCertificate::CopyCertificate() const {
  // The result shares the same X509 object under an extra reference, so a change made through it
  // also shows in this certificate.
  X509_up_ref(Certificate.get());
  return Network::X509Ptr(Certificate.get());
}

Network::EvpPkeyPtr TestCertificate::CopyKey() const {
  EVP_PKEY_up_ref(Key.get());
  return Network::EvpPkeyPtr(Key.get());
}

void WriteTextFile(const std::string& path, const std::string& text, unsigned mode) {
  // The mode applies only when the file is created, less the umask; an existing file keeps its
  // permissions.
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  Require(descriptor >= 0, "open for writing");
  const ssize_t written = write(descriptor, text.data(), text.size());
  close(descriptor);
  // A short write counts as failure and is not continued; the descriptor is already closed when
  // this throws.
  Require(written == static_cast<ssize_t>(text.size()), "write");
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  Require(stream.good(), "open for reading");
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

}  // namespace Testing
