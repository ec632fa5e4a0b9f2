/*
 * Presents an OpenSSL certificate, with an optional key, location and chain, as a certificate
 * object, and supplies the iterators and the DER and key type conversions around it. Certificates
 * are duplicated with X509_dup and keys by encoding to DER and decoding again, so clones and chain
 * iterators do not depend on the object they came from. A chain comes from a store context at
 * construction or grows through AddChainCertificate, and GetChain hands out a snapshot of it. A
 * certificate that cannot be copied or exported raises Common::Error, while the decoders answer
 * null for bytes that do not decode.
 */
#include "certificate_object_impl.h"

#include <openssl/pem.h>

#include <climits>
#include <cstring>

#include "common/error.h"
#include "common/trace.h"
#include "common/unit_copy.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/ssl_error.h"
#include "openssl_error_mark.h"
#include "secret_bytes.h"

namespace Network {
namespace {

// Length of the key type that stands before the DER bytes in a key blob; DecodePrivateKey splits
// the blob here.
constexpr size_t KeyTypeSize = 4;
// X509_NAME_oneline's buffer for the bounded names: 255 characters and the
// terminating zero.
constexpr int BoundedNameSize = 256;

// OpenSSL's decoders take a long length; a larger size is refused rather
// than cut short.
bool FitsDecoder(size_t size) { return size <= static_cast<size_t>(LONG_MAX); }

// A text that OpenSSL allocated.
struct OpenSslTextFree {
  // Memory from OpenSSL's allocator has to go back through OPENSSL_free; the default deleter would
  // use the wrong one.
  void operator()(char* text) const noexcept { OPENSSL_free(text); }
};
using OpenSslText = std::unique_ptr<char, OpenSslTextFree>;

String Widen(const char* text) {
  const std::unique_ptr<char16_t[]> wide = AsciiToUtf16Array(text);
  return wide ? String(wide.get()) : String();
}

// The thread's OpenSSL queue under prefix; the prefix alone when OpenSSL
// left nothing in the queue, so a failure never turns into success.
Common::Error SslFailure(const char* prefix, Common::ErrorLocation location) {
  Common::Error error = GetSslErrors(prefix);
  return error ? error : Common::Error(ErrorSsl, prefix, location);
}

// Throws instead of returning null, so callers store or wrap the result without a check of their
// own.
X509Ptr CopyCertificate(X509* certificate) {
  X509Ptr copy(X509_dup(certificate));
  if (!copy) {
    throw Common::Error(ErrorCertificateCopy, TALVERN_LOCATION);
  }
  return copy;
}

// The key in the DER form of i2d_PrivateKey; empty when it encodes to nothing.
SecretBytes EncodePrivateKey(EVP_PKEY* key) {
  // The first call, without a buffer, only measures. The second writes and moves its pointer past
  // the last byte, which is why it gets next and not the buffer's own pointer. A different size on
  // the second call counts as a failure and gives an empty result.
  const int size = i2d_PrivateKey(key, nullptr);
  if (size <= 0) {
    return {};
  }
  SecretBytes der(static_cast<size_t>(size));
  unsigned char* next = der.data();
  if (i2d_PrivateKey(key, &next) != size) {
    return {};
  }
  return der;
}

EvpPkeyPtr DecodeKeyOfType(int evpType, const uint8_t* der, size_t size) {
  if (!FitsDecoder(size)) {
    return nullptr;
  }
  // The decoder advances the pointer it is given, so it works on a local one. The size check above
  // keeps the cast to long from changing the value.
  const unsigned char* next = der;
  return EvpPkeyPtr(d2i_PrivateKey(evpType, nullptr, &next, static_cast<long>(size)));
}

// The one-line form of name; an absent name gives the empty text.
String OneLineName(const X509_NAME* name) {
  if (name == nullptr) {
    return {};
  }
  // Without a buffer OpenSSL allocates one as long as the name needs, so nothing is cut off here,
  // unlike in BoundedOneLineName.
  const OpenSslText text(X509_NAME_oneline(name, nullptr, 0));
  return text ? Widen(text.get()) : String();
}

String BoundedOneLineName(const X509_NAME* name) {
  if (name == nullptr) {
    return {};
  }
  char text[BoundedNameSize];
  // With a fixed buffer OpenSSL shortens a longer name to fit, so GetIssuer and GetSubject may
  // return a truncated text where GetName returns the whole.
  if (X509_NAME_oneline(name, text, sizeof text) == nullptr) {
    return {};
  }
  return Widen(text);
}

}  // namespace

CertificateObjectImpl::CertificateObjectImpl(X509Ptr certificate, EvpPkeyPtr key,
                                             const Uri* location, int32_t verificationError)
    : Cert(std::move(certificate)),
      Key(std::move(key)),
      VerificationError(verificationError),
      Where(location ? location->Clone() : nullptr) {}

// The delegated constructor reads the error from context at once, so context must not be null. The
// object counts as constructed before the body runs, so its members are released properly if
// copying a chain certificate throws.
CertificateObjectImpl::CertificateObjectImpl(X509Ptr certificate, EvpPkeyPtr key,
                                             const Uri* location, X509_STORE_CTX* context)
    : CertificateObjectImpl(std::move(certificate), std::move(key), location,
                            X509_STORE_CTX_get_error(context)) {
  // Before a verification has built anything there is no chain.
  const X509StackPtr chain(X509_STORE_CTX_get1_chain(context));
  if (!chain) {
    return;
  }
  const int count = sk_X509_num(chain.get());
  ChainCopies.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Own copies keep the chain usable after the store context is gone.
    ChainCopies.push_back(CopyCertificate(sk_X509_value(chain.get(), i)));
  }
}

// Carries over certificate, key and location only. The clone starts with error 0 and an empty
// chain, so IsVerified is true on it whatever the original answers. A key that cannot pass through
// DER leaves the clone without a key.
std::unique_ptr<CertificateObject> CertificateObjectImpl::Clone() const {
  X509Ptr certificate = CopyCertificate(Cert.get());
  return std::make_unique<CertificateObjectImpl>(std::move(certificate),
                                                 CopyPrivateKey(Key.get()), Where.get(), 0);
}

String CertificateObjectImpl::GetName() const {
  return OneLineName(X509_get_subject_name(Cert.get()));
}

// Reports the stored error and checks nothing itself: an object built with error 0 counts as
// verified.
bool CertificateObjectImpl::IsVerified() const { return VerificationError == 0; }

bool CertificateObjectImpl::IsSelfSigned() const {
  // A malformed extension of the certificate is an answer here, no failure.
  const OpenSslErrorMark mark;
  // Asks whether the certificate could be its own issuer, by comparing names and key identifiers;
  // the signature itself is not verified.
  return X509_check_issued(Cert.get(), Cert.get()) == X509_V_OK;
}

// Looks at the stored verification error, not at the clock: an expired certificate built with
// error 0 gives false.
bool CertificateObjectImpl::IsOutsideValidity() const {
  return VerificationError == X509_V_ERR_CERT_NOT_YET_VALID ||
         VerificationError == X509_V_ERR_CERT_HAS_EXPIRED;
}

bool CertificateObjectImpl::HasPrivateKey() const { return Key != nullptr; }

std::unique_ptr<KeyData> CertificateObjectImpl::GetPrivateKey() const {
  if (!Key) {
    throw Common::Error(ErrorCertificateNoPrivateKey, TALVERN_LOCATION);
  }
  const SecretBytes der = EncodePrivateKey(Key.get());
  if (der.empty()) {
    throw Common::Error(ErrorKeyEncode, TALVERN_LOCATION);
  }
  // The base id maps to the key type stored with the DER bytes; EVP2KeyType throws for a kind
  // outside its table.
  return MakeKeyData(der.data(), der.size(), EVP2KeyType(EVP_PKEY_get_base_id(Key.get())));
}

String CertificateObjectImpl::Path() const {
  // A file URI names an absolute path: "file://" and a relative path would
  // read back as another file.
  if (!Cert || !Where || Where->GetPath().empty() || Where->GetPath().front() != u'/') {
    throw Common::Error(ErrorBadLocation, TALVERN_LOCATION);
  }
  return u"file://" + Where->GetPath() + u"#" + ThumbprintText(*this);
}

// DER output holds the certificate alone. PEM output holds the certificate block and, when there
// is a key, the private key block after it. Another format value throws.
void CertificateObjectImpl::GetCertificate(std::vector<uint8_t>& out, uint32_t format) const {
  if (format == CertificateFormatDer) {
    const int size = i2d_X509(Cert.get(), nullptr);
    if (size < 1) {
      Common::Error error(ErrorCertificateExport, TALVERN_LOCATION);
      throw error.SetReason(GetSslErrors("Failed to serialize certifiate!"));
    }
    out.assign(static_cast<size_t>(size), 0);
    unsigned char* next = out.data();
    if (i2d_X509(Cert.get(), &next) < 1) {
      Common::Error error(ErrorCertificateExport, TALVERN_LOCATION);
      throw error.SetReason(GetSslErrors("Failed to serialize certificate!"));
    }
    return;
  }
  if (format != CertificateFormatPem) {
    throw Common::Error(ErrorCertificateExport, TALVERN_LOCATION);
  }
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    throw Common::Error(ErrorSslGeneral, "Memory BIO was failed to create.", TALVERN_LOCATION);
  }
  if (PEM_write_bio_X509(bio.get(), Cert.get()) < 1) {
    throw Common::Error(ErrorCertificateExport, TALVERN_LOCATION);
  }
  // No cipher and no password are passed, so the key block is written unencrypted and the caller's
  // buffer then holds secret data.
  if (Key && PEM_write_bio_PrivateKey(bio.get(), Key.get(), nullptr, nullptr, 0, nullptr,
                                      nullptr) < 1) {
    throw SslFailure("Failed to dump PrivateKey to BIO!", TALVERN_LOCATION);
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the bytes must be copied out before bio is
  // released.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size < 1 || data == nullptr) {
    throw Common::Error(ErrorSslGeneral, "Failed to get data from BIO!", TALVERN_LOCATION);
  }
  out.assign(data, data + size);
  // The BIO's buffer held the key block too.
  if (Key) {
    OPENSSL_cleanse(data, static_cast<size_t>(size));
  }
}

String CertificateObjectImpl::GetIssuer() const {
  return BoundedOneLineName(X509_get_issuer_name(Cert.get()));
}

String CertificateObjectImpl::GetSubject() const {
  return BoundedOneLineName(X509_get_subject_name(Cert.get()));
}

std::vector<std::string> CertificateObjectImpl::GetSubjectAltNames() const {
  std::vector<std::string> names;
  // A peer's extension that does not decode gives no names, and no failure
  // for a later call on this thread.
  const OpenSslErrorMark mark;
  const GeneralNamesPtr altNames(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(Cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!altNames) {
    return names;
  }
  const int count = sk_GENERAL_NAME_num(altNames.get());
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(altNames.get(), i);
    // Only DNS entries are collected; addresses, mailboxes and other kinds of names are passed
    // over.
    if (name == nullptr || name->type != GEN_DNS || name->d.dNSName == nullptr) {
      continue;
    }
    const unsigned char* bytes = ASN1_STRING_get0_data(name->d.dNSName);
    const int length = ASN1_STRING_length(name->d.dNSName);
    if (bytes == nullptr || length <= 0) {
      // An empty DNS entry is kept as an empty string, so the list still shows that an entry was
      // there.
      names.emplace_back();
      continue;
    }
    const auto size = static_cast<size_t>(length);
    // "good.example\0.evil.example" must not pass as its first half.
    if (std::memchr(bytes, 0, size) != nullptr) {
      // One such name discards the whole list, including names collected before it.
      return {};
    }
    names.emplace_back(reinterpret_cast<const char*>(bytes), size);
  }
  return names;
}

// Both bounds are in milliseconds; ConvertTime throws on a malformed time, and notBefore may then
// already be set.
void CertificateObjectImpl::GetValidity(int64_t& notBefore, int64_t& notAfter) const {
  notBefore = ConvertTime(X509_get0_notBefore(Cert.get()));
  notAfter = ConvertTime(X509_get0_notAfter(Cert.get()));
}

void CertificateObjectImpl::GetThumbprint(std::vector<uint8_t>& out) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-1 yields 20 bytes. The buffer has room for OpenSSL's largest digest, and size tells how
  // much of it was filled.
  if (X509_digest(Cert.get(), EVP_sha1(), digest, &size) != 1) {
    throw SslFailure("Failed to compute the certificate thumbprint!", TALVERN_LOCATION);
  }
  out.assign(digest, digest + size);
}

// Adds to out without clearing it, and returns whether the certificate has extensions at all.
bool CertificateObjectImpl::GetExtensions(
    std::vector<std::pair<std::string, std::string>>& out) const {
  const int count = X509_get_ext_count(Cert.get());
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(Cert.get(), i);
    if (extension == nullptr) {
      continue;
    }
    // An extension type that OpenSSL does not know is listed under its short name for undefined
    // objects, so several entries can share one name.
    const char* shortName = OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension)));
    // The value's own tag and length byte come first; the text ends at a
    // zero byte or with the octets, a peer's certificate being no C string.
    std::string value;
    const ASN1_OCTET_STRING* octets = X509_EXTENSION_get_data(extension);
    const unsigned char* bytes = octets ? ASN1_STRING_get0_data(octets) : nullptr;
    const int length = octets ? ASN1_STRING_length(octets) : 0;
    if (bytes != nullptr && length > 2) {
      const char* start = reinterpret_cast<const char*>(bytes) + 2;
      const auto available = static_cast<size_t>(length) - 2;
      const void* zero = std::memchr(start, 0, available);
      value.assign(start, zero ? static_cast<const char*>(zero) - start : available);
    }
    out.emplace_back(shortName ? shortName : "", std::move(value));
  }
  return count > 0;
}

// Never returns null: without a chain the iterator is simply not valid from the start.
// Certificates added later do not show up in an iterator already handed out.
std::unique_ptr<CertificateIterator> CertificateObjectImpl::GetChain() const {
  std::vector<X509Ptr> copies;
  copies.reserve(ChainCopies.size());
  for (const X509Ptr& certificate : ChainCopies) {
    copies.push_back(CopyCertificate(certificate.get()));
  }
  return std::make_unique<X509ChainOfTrust>(std::move(copies));
}

void CertificateObjectImpl::AddChainCertificate(const uint8_t* der, size_t size) {
  X509Ptr certificate = DecodeCertificate(der, size);
  // DecodeCertificate leaves OpenSSL's errors in the thread's queue, and SslFailure collects them
  // here. The chain is unchanged when this throws.
  if (!certificate) {
    const Common::Error error =
        SslFailure("CertDeserializer: failed restore certificate from DER data!", TALVERN_LOCATION);
    TraceError(Common::TraceWarning, error);
    throw error;
  }
  ChainCopies.push_back(std::move(certificate));
}

X509ChainOfTrust::X509ChainOfTrust(std::vector<X509Ptr> copies) : Copies(std::move(copies)) {}

void X509ChainOfTrust::Next() {
  if (Position < Copies.size()) {
    ++Position;
  }
  // Drops the object of the old position, so a pointer from an earlier Current call must not be
  // used after Next.
  CurrentObject.reset();
}

bool X509ChainOfTrust::Valid() const { return Position < Copies.size(); }

CertificateObject* X509ChainOfTrust::Current() {
  // The cast only removes the const added on the line itself; CurrentObject holds a non-const
  // object.
  return const_cast<CertificateObject*>(std::as_const(*this).Current());
}

const CertificateObject* X509ChainOfTrust::Current() const {
  if (Position >= Copies.size()) {
    return nullptr;
  }
  // Built on demand, so positions that are skipped cost no copy. This const method writes the
  // mutable CurrentObject and is therefore not a pure read.
  if (!CurrentObject) {
    CurrentObject = std::make_unique<CertificateObjectImpl>(
        CopyCertificate(Copies[Position].get()), nullptr, nullptr, 0);
  }
  return CurrentObject.get();
}

// IsValid is computed from the member, since the parameter has already been moved from. This
// relies on Objects being declared before IsValid in the class.
CertIteratorImpl::CertIteratorImpl(std::vector<std::unique_ptr<CertificateObjectImpl>> objects)
    : Objects(std::move(objects)), IsValid(!Objects.empty()) {}

void CertIteratorImpl::Next() {
  if (IsValid) {
    ++Position;
    IsValid = Position < Objects.size();
  }
}

bool CertIteratorImpl::Valid() const { return IsValid; }

CertificateObject* CertIteratorImpl::Current() {
  // The objects stay in the list when Next moves on, so these pointers last as long as the
  // iterator.
  return IsValid ? Objects[Position].get() : nullptr;
}

const CertificateObject* CertIteratorImpl::Current() const {
  return IsValid ? Objects[Position].get() : nullptr;
}

EvpPkeyPtr DecodePrivateKey(const uint8_t* blob, size_t size) {
  if (blob == nullptr || size < KeyTypeSize) {
    return nullptr;
  }
  uint32_t keyType = 0;
  for (size_t i = 0; i < KeyTypeSize; ++i) {
    // The type is stored lowest byte first, whatever the machine's byte order: bytes 01 02 00 00
    // give 0x00000201. The cast comes before the shift so that a high fourth byte does not shift
    // into the sign bit of an int.
    keyType |= static_cast<uint32_t>(blob[i]) << (8 * i);
  }
  // An unknown type throws before the DER bytes are looked at. A blob of exactly four bytes passes
  // the length check, but leaves the decoder nothing to read and gives null.
  return DecodeKeyOfType(KeyType2EVP(keyType), blob + KeyTypeSize, size - KeyTypeSize);
}

X509Ptr DecodeCertificate(const uint8_t* der, size_t size) {
  if (der == nullptr || !FitsDecoder(size)) {
    return nullptr;
  }
  const unsigned char* next = der;
  return X509Ptr(d2i_X509(nullptr, &next, static_cast<long>(size)));
}

EvpPkeyPtr CopyPrivateKey(EVP_PKEY* key) {
  // An absent key copies to an absent key, so Clone can pass its key without checking.
  if (key == nullptr) {
    return nullptr;
  }
  const SecretBytes der = EncodePrivateKey(key);
  if (der.empty()) {
    return nullptr;
  }
  return DecodeKeyOfType(EVP_PKEY_get_base_id(key), der.data(), der.size());
}

// Two key types can share one OpenSSL type, so a round trip may change the value: KeyTypeRsa2
// becomes EVP_PKEY_RSA, which EVP2KeyType turns into KeyTypeRsa.
int KeyType2EVP(uint32_t keyType) {
  switch (keyType) {
    case KeyTypeRsa:
    case KeyTypeRsa2:
      return EVP_PKEY_RSA;
    case KeyTypeDsa:
    case KeyTypeDsa2:
      return EVP_PKEY_DSA;
    case KeyTypeDh:
      return EVP_PKEY_DH;
    case KeyTypeEc:
      return EVP_PKEY_EC;
    default:
      throw Common::Error(ErrorKeyType, TALVERN_LOCATION);
  }
}

uint32_t EVP2KeyType(int evpType) {
  switch (evpType) {
    case EVP_PKEY_RSA:
      return KeyTypeRsa;
    case EVP_PKEY_DSA:
      return KeyTypeDsa;
    case EVP_PKEY_DH:
      return KeyTypeDh;
    case EVP_PKEY_EC:
      return KeyTypeEc;
    default:
      throw Common::Error(ErrorKeyType, TALVERN_LOCATION);
  }
}

String ThumbprintText(const CertificateObject& certificate) {
  static constexpr char16_t Digits[] = u"0123456789ABCDEF";
  std::vector<uint8_t> thumbprint;
  certificate.GetThumbprint(thumbprint);
  String text;
  text.reserve(thumbprint.size() * 2);
  for (const uint8_t byte : thumbprint) {
    // High half first, and leading zeros stay: 0xA7 gives "A7" and 0x0A gives "0A". The digits
    // must remain upper-case, because location fragments are compared with this text exactly.
    text += Digits[byte >> 4];
    text += Digits[byte & 0x0F];
  }
  return text;
}

}  // namespace Network
