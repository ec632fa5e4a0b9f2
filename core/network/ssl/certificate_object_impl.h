#pragma once

// The certificate object over OpenSSL's X509 and EVP_PKEY, the key blob and
// the two certificate iterators, for the TLS layer and the stores.

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "network/ssl/certificate.h"
#include "network/ssl/uri.h"
#include "openssl_ptr.h"

namespace Network {

class CertificateObjectImpl : public CertificateObject {
 public:
  // Takes the certificate (not null) and key; the location, when given, is
  // cloned.
  CertificateObjectImpl(X509Ptr certificate, EvpPkeyPtr key, const Uri* location,
                        int32_t verificationError);
  // The verification error and chain copies of a store context, as the
  // verify callback of a handshake sees them.
  CertificateObjectImpl(X509Ptr certificate, EvpPkeyPtr key, const Uri* location,
                        X509_STORE_CTX* context);

  std::unique_ptr<CertificateObject> Clone() const override;
  String GetName() const override;
  bool IsVerified() const override;
  bool IsSelfSigned() const override;
  bool IsOutsideValidity() const override;
  bool HasPrivateKey() const override;
  std::unique_ptr<KeyData> GetPrivateKey() const override;
  String Path() const override;
  void GetCertificate(std::vector<uint8_t>& out, uint32_t format) const override;
  String GetIssuer() const override;
  String GetSubject() const override;
  std::vector<std::string> GetSubjectAltNames() const override;
  void GetValidity(int64_t& notBefore, int64_t& notAfter) const override;
  void GetThumbprint(std::vector<uint8_t>& out) const override;
  bool GetExtensions(std::vector<std::pair<std::string, std::string>>& out) const override;
  std::unique_ptr<CertificateIterator> GetChain() const override;
  void AddChainCertificate(const uint8_t* der, size_t size) override;

  // Borrowed views for the code of this folder.
  X509* Certificate() const { return Cert.get(); }
  EVP_PKEY* PrivateKey() const { return Key.get(); }
  const Uri* Location() const { return Where.get(); }
  const std::vector<X509Ptr>& Chain() const { return ChainCopies; }

 private:
  X509Ptr Cert;
  EvpPkeyPtr Key;
  int32_t VerificationError = 0;
  std::vector<X509Ptr> ChainCopies;
  std::unique_ptr<Uri> Where;
};

// Over copies of certificates, each shown as a certificate object without
// key, location or error, made once per position.
class X509ChainOfTrust : public CertificateIterator {
 public:
  explicit X509ChainOfTrust(std::vector<X509Ptr> copies);
  void Next() override;
  bool Valid() const override;
  CertificateObject* Current() override;
  const CertificateObject* Current() const override;

 private:
  std::vector<X509Ptr> Copies;
  size_t Position = 0;
  mutable std::unique_ptr<CertificateObjectImpl> CurrentObject;
};

// Over certificate objects it owns.
class CertIteratorImpl : public CertificateIterator {
 public:
  explicit CertIteratorImpl(std::vector<std::unique_ptr<CertificateObjectImpl>> objects);
  void Next() override;
  bool Valid() const override;
  CertificateObject* Current() override;
  const CertificateObject* Current() const override;

 private:
  std::vector<std::unique_ptr<CertificateObjectImpl>> Objects;
  size_t Position = 0;
  bool IsValid;
};

// d2i_PrivateKey of the DER bytes after the 4-byte key type; null when the
// blob is shorter than the type or does not decode. Throws 0x303FC for an
// unknown key type.
EvpPkeyPtr DecodePrivateKey(const uint8_t* blob, size_t size);
// d2i_X509; null when the bytes do not decode.
X509Ptr DecodeCertificate(const uint8_t* der, size_t size);
// An independent copy through DER; null when the key encodes to nothing or
// does not decode again.
EvpPkeyPtr CopyPrivateKey(EVP_PKEY* key);
// A certificate time (UTCTime or GeneralizedTime) in milliseconds; throws
// 0x30002 for another type or a malformed text.
int64_t ConvertTime(const ASN1_TIME* time);
int64_t TimeToMilliseconds(int year, int month, int day, int hour, int minute, int second,
                           bool utc);
// Between key types and OpenSSL key types; both throw 0x303FC for a type
// the table does not have.
int KeyType2EVP(uint32_t keyType);
uint32_t EVP2KeyType(int evpType);

}  // namespace Network
