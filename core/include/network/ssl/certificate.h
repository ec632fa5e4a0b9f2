#pragma once

// X.509 certificates with their private keys, as the TLS layer, the
// certificate stores and the certificate checks see them.
//
// A CertificateObject is a certificate with an optional private key, the
// verification error and chain that a verification gave it, and the location
// it was loaded from. A private key leaves it as a KeyData blob: a 32-bit
// little-endian key type, then the key in DER. Certificates are walked with
// CertIterator: over a chain, over what a store found.
//
// Objects, blobs and iterators are used by one thread at a time and take no
// lock; copies are independent of what they were made from. Failures are
// thrown as Common::Error (network/ssl/error_codes.h). The order of the
// virtual operations of each interface is part of the contract.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"

namespace Network {

// Key types of a KeyData blob.
enum KeyType : uint32_t {
  KeyTypeRsa = 1,
  KeyTypeRsa2 = 2,
  KeyTypeDsa = 3,
  KeyTypeDsa2 = 4,
  KeyTypeDh = 5,
  KeyTypeEc = 6,
};

// A private key as bytes. Its bytes are wiped when it goes.
class KeyData {
 public:
  // The DER bytes without the key type; false (out untouched) for an empty blob.
  virtual bool CopyData(std::vector<uint8_t>& out) const = 0;
  virtual uint32_t GetType() const = 0;
  // The whole blob, key type first.
  virtual void CopyDataTo(std::vector<uint8_t>& out) const = 0;
  virtual ~KeyData() = default;
};

// The blob of key type and DER bytes.
std::unique_ptr<KeyData> MakeKeyData(const uint8_t* der, size_t size, uint32_t keyType);

template <typename T>
class CertIterator {
 public:
  virtual void Next() = 0;
  virtual bool Valid() const = 0;
  // Borrowed, valid until the next Next or the iterator's end; null past the end.
  virtual T* Current() = 0;
  virtual const T* Current() const = 0;
  virtual ~CertIterator() = default;
};

// The formats of CertificateObject::GetCertificate.
inline constexpr uint32_t CertificateFormatDer = 0;
inline constexpr uint32_t CertificateFormatPem = 1;

class CertificateObject;
using CertificateIterator = CertIterator<CertificateObject>;

class CertificateObject {
 public:
  virtual ~CertificateObject() = default;

  // A copy of certificate, key and location, with verification error 0 and
  // no chain.
  virtual std::unique_ptr<CertificateObject> Clone() const = 0;
  // The subject in OpenSSL's one-line form ("/CN=x/O=y"), unbounded.
  virtual String GetName() const = 0;
  // The verification gave no error.
  virtual bool IsVerified() const = 0;
  virtual bool IsSelfSigned() const = 0;
  // The verification found the certificate expired or not yet valid.
  virtual bool IsOutsideValidity() const = 0;
  virtual bool HasPrivateKey() const = 0;
  virtual std::unique_ptr<KeyData> GetPrivateKey() const = 0;
  // "file://" + the location's path + "#" + the thumbprint in upper-case
  // hexadecimal. Throws 0x30406 without a location or for a relative one.
  virtual String Path() const = 0;
  // DER (CertificateFormatDer) or PEM (CertificateFormatPem: the
  // certificate block, then the key block when there is a key).
  virtual void GetCertificate(std::vector<uint8_t>& out, uint32_t format) const = 0;
  // The one-line names, at most 255 characters.
  virtual String GetIssuer() const = 0;
  virtual String GetSubject() const = 0;
  // The DNS names of the subject-alternative-name extension, in order;
  // empty when one of them holds a zero byte.
  virtual std::vector<std::string> GetSubjectAltNames() const = 0;
  // Milliseconds, counted as ConvertTime counts them.
  virtual void GetValidity(int64_t& notBefore, int64_t& notAfter) const = 0;
  // The 20-byte SHA-1 digest of the DER certificate.
  virtual void GetThumbprint(std::vector<uint8_t>& out) const = 0;
  // (short name, value text) per extension, appended to out; false when the
  // certificate has none.
  virtual bool GetExtensions(std::vector<std::pair<std::string, std::string>>& out) const = 0;
  // Over copies of the chain the verification built, in chain order.
  virtual std::unique_ptr<CertificateIterator> GetChain() const = 0;
  // Decodes the DER bytes and appends the certificate to the chain.
  virtual void AddChainCertificate(const uint8_t* der, size_t size) = 0;
};

// The thumbprint as 40 upper-case hexadecimal digits.
String ThumbprintText(const CertificateObject& certificate);

}  // namespace Network
