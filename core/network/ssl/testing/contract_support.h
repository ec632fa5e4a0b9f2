#pragma once

// Small pieces the certificate tests share: certificate objects over test
// certificates, certificates with extensions of hand-made bytes, and the
// encodings OpenSSL itself writes, to compare ours with.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificate_object_impl.h"
#include "common/error.h"
#include "network/ssl/uri.h"
#include "openssl_ptr.h"
#include "testing/test_certificates.h"

namespace Testing {

// A certificate object over a copy of the test certificate, with its key
// when withKey, the location when given, and the verification error.
inline std::unique_ptr<Network::CertificateObjectImpl> MakeObject(
    const TestCertificate& certificate, bool withKey = false,
    const Network::Uri* location = nullptr, int32_t verificationError = 0) {
  return std::make_unique<Network::CertificateObjectImpl>(
      certificate.CopyCertificate(), withKey ? certificate.CopyKey() : Network::EvpPkeyPtr(),
      location, verificationError);
}

// The certificate with one more extension whose value octets are exactly
// the bytes given (not checked by OpenSSL), signed again by signer.
inline Network::X509Ptr WithRawExtension(const TestCertificate& certificate, int nid,
                                         const std::vector<uint8_t>& octets,
                                         EVP_PKEY* signer) {
  Network::X509Ptr copy(X509_dup(certificate.Certificate.get()));
  EXPECT_TRUE(copy);
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(data, octets.data(), static_cast<int>(octets.size()));
  X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, nid, 0, data);
  ASN1_OCTET_STRING_free(data);
  EXPECT_NE(extension, nullptr);
  EXPECT_EQ(X509_add_ext(copy.get(), extension, -1), 1);
  X509_EXTENSION_free(extension);
  EXPECT_GT(X509_sign(copy.get(), signer, EVP_sha256()), 0);
  return copy;
}

// The bytes an OpenSSL i2d function writes for the object.
template <typename T>
std::vector<uint8_t> Encoded(int (*encode)(const T*, unsigned char**), const T* object) {
  const int size = encode(object, nullptr);
  std::vector<uint8_t> der(size > 0 ? static_cast<size_t>(size) : 0);
  unsigned char* cursor = der.data();
  EXPECT_EQ(encode(object, &cursor), size);
  return der;
}
inline std::vector<uint8_t> DerOf(const X509* certificate) { return Encoded(i2d_X509, certificate); }
inline std::vector<uint8_t> PrivateKeyDer(const EVP_PKEY* key) {
  return Encoded(i2d_PrivateKey, key);
}

// The error a call throws, if any.
template <typename Call>
std::optional<Common::Error> Thrown(Call call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  return std::nullopt;
}

// What PEM_write_bio_X509 and then (with a key) PEM_write_bio_PrivateKey
// without cipher write.
inline std::string OpenSslPem(X509* certificate, EVP_PKEY* key, bool keyFirst = false) {
  Network::BioPtr bio(BIO_new(BIO_s_mem()));
  if (key && keyFirst) {
    EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  if (certificate) {
    EXPECT_EQ(PEM_write_bio_X509(bio.get(), certificate), 1);
  }
  if (key && !keyFirst) {
    EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// The 20-byte SHA-1 of the bytes, and as upper-case hexadecimal.
inline std::vector<uint8_t> Sha1(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha1(), nullptr), 1);
  digest.resize(size);
  return digest;
}
inline std::string UpperHex(const std::vector<uint8_t>& bytes) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t byte : bytes) {
    text += Digits[byte >> 4];
    text += Digits[byte & 0x0F];
  }
  return text;
}

}  // namespace Testing
