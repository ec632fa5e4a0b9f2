#pragma once

// Certificates and keys made while the tests run, through OpenSSL itself:
// self-signed or issued by another test certificate, CA or not, valid now,
// expired or not yet valid, with DNS and IP names and an "nsComment".

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "openssl_ptr.h"

namespace Testing {

enum class TestKeyKind {
  Ec,   // P-256, made fresh for every certificate
  Rsa,  // 2048 bits, one key shared by every certificate of the process
};

struct TestCertificate;

struct CertificateSpec {
  std::string CommonName = "test";
  // Extra entries of the subject after the common name, e.g. {"O", "Maker"}.
  std::vector<std::pair<std::string, std::string>> SubjectEntries;
  // Null: self-signed.
  const TestCertificate* Issuer = nullptr;
  // basicConstraints CA:TRUE (critical) with keyCertSign.
  bool IsCa = false;
  // Validity in seconds from now.
  long NotBeforeSeconds = -3600;
  long NotAfterSeconds = 30L * 86400;
  std::vector<std::string> DnsNames;
  std::vector<std::string> IpAddresses;
  std::optional<std::string> NsComment;
  // No extension at all (a version 1 certificate); the fields above that
  // would add one must stay empty.
  bool NoExtensions = false;
  TestKeyKind Key = TestKeyKind::Ec;
  long Serial = 1;
};

struct TestCertificate {
  Network::X509Ptr Certificate;
  Network::EvpPkeyPtr Key;

  std::vector<uint8_t> Der() const;
  std::string CertificatePem() const;
  // Unencrypted PKCS#8 PEM, as PEM_write_PrivateKey writes it.
  std::string KeyPem() const;
  // The 20-byte SHA-1 thumbprint and its 40 upper-case hexadecimal digits.
  std::vector<uint8_t> Thumbprint() const;
  std::string ThumbprintHex() const;
  // A new reference to the certificate or key, for a call that takes one.
  Network::X509Ptr CopyCertificate() const;
  Network::EvpPkeyPtr CopyKey() const;
};

// Aborts the test (a fatal gtest failure through an exception) when OpenSSL
// cannot make the certificate.
TestCertificate MakeCertificate(const CertificateSpec& spec);

// Writes text to path with the given mode (creating or truncating the file).
void WriteTextFile(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string ReadTextFile(const std::string& path);

}  // namespace Testing
