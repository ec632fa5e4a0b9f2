/*
 * Checks CertificateObjectImpl and its helper functions against certificates generated at run
 * time. A test builds a certificate from a spec, wraps copies of it (and of its key where asked)
 * in an object, and compares the answers with OpenSSL's own functions or with values written out
 * by hand. The helpers here cover what the shared generator is not used for: hand-built
 * extensions, OpenSSL store verifications and key blobs. Tests share no state, except that OpenSSL
 * keeps its error queue per thread, so the test that inspects the queue has to empty it first.
 */
#include "certificate_object_impl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <string>

#include "common/error.h"
#include "network/ssl/error_codes.h"
#include "testing/thrown_code.h"
#include "testing/test_certificates.h"
#include "testing/traced_errors.h"

namespace Network {
namespace {

// Widens byte by byte, one UTF-16 unit for each char, so it gives the right text only for ASCII.
// The names and hex digits passed here are all ASCII.
String Wide(const std::string& text) { return String(text.begin(), text.end()); }

// The object gets its own copies of the certificate and key, so made may be a temporary and its
// members stay available for comparison afterwards. Without withKey the key pointer is null, which
// is how an object without a private key is built. The default verificationError 0 equals
// X509_V_OK.
std::unique_ptr<CertificateObjectImpl> ObjectOf(const Testing::TestCertificate& made,
                                                bool withKey = false, const Uri* location = nullptr,
                                                int32_t verificationError = 0) {
  return std::make_unique<CertificateObjectImpl>(
      made.CopyCertificate(), withKey ? made.CopyKey() : nullptr, location, verificationError);
}

// No issuer is set, so the result is signed with its own key and its issuer name equals its
// subject. IsCa matters once a leaf is verified against it: OpenSSL does not accept an issuer
// whose basic constraints deny it the CA role. Two calls give roots with equal names but different
// keys, which the failed-verification test relies on.
Testing::TestCertificate MakeRoot() {
  Testing::CertificateSpec spec;
  spec.CommonName = "Test Root";
  spec.SubjectEntries = {{"O", "Authority"}, {"C", "DE"}};
  spec.IsCa = true;
  return Testing::MakeCertificate(spec);
}

// The spec holds only the address of issuer and is gone when the function returns, so a temporary
// root will do, as in MakeLeaf(MakeRoot()). The common name comes first in the subject, followed
// by the entries in the order given.
Testing::TestCertificate MakeLeaf(const Testing::TestCertificate& issuer) {
  Testing::CertificateSpec spec;
  spec.CommonName = "server.example";
  spec.SubjectEntries = {{"O", "Maker"}, {"OU", "Unit"}};
  spec.Issuer = &issuer;
  spec.Serial = 2;
  return Testing::MakeCertificate(spec);
}

TEST(CertificateObject, NamesItsSubjectAndIssuerInTheOneLineForm) {
  const Testing::TestCertificate root = MakeRoot();
  const Testing::TestCertificate leaf = MakeLeaf(root);
  const auto rootObject = ObjectOf(root);
  const auto leafObject = ObjectOf(leaf);

  EXPECT_EQ(leafObject->GetName(), u"/CN=server.example/O=Maker/OU=Unit");
  EXPECT_EQ(leafObject->GetSubject(), u"/CN=server.example/O=Maker/OU=Unit");
  EXPECT_EQ(leafObject->GetIssuer(), u"/CN=Test Root/O=Authority/C=DE");
  EXPECT_EQ(rootObject->GetSubject(), u"/CN=Test Root/O=Authority/C=DE");
  // Equal names are what a self-signed certificate shows, and the leaf below is the
  // counterexample: its issuer is the root's subject, so it must not count as self-signed.
  EXPECT_EQ(rootObject->GetIssuer(), rootObject->GetSubject());

  EXPECT_TRUE(rootObject->IsSelfSigned());
  EXPECT_FALSE(leafObject->IsSelfSigned());
}

// The subject is 318 characters long: 64 for CN, 63 for O, 64 for OU, 63 for L and 64 for ST, each
// with its "/", short name and "=". GetName has to return all of it, while GetSubject and
// GetIssuer stop at 255 or earlier.
TEST(CertificateObject, BoundsOnlyTheSubjectAndIssuerTo255Characters) {
  Testing::CertificateSpec spec;
  spec.CommonName = std::string(60, 'c');
  spec.SubjectEntries = {{"O", std::string(60, 'o')},
                         {"OU", std::string(60, 'u')},
                         {"L", std::string(60, 'l')},
                         {"ST", std::string(60, 's')}};
  const Testing::TestCertificate made = Testing::MakeCertificate(spec);
  const auto object = ObjectOf(made);

  const String full = u"/CN=" + Wide(std::string(60, 'c')) + u"/O=" + Wide(std::string(60, 'o')) +
                      u"/OU=" + Wide(std::string(60, 'u')) + u"/L=" + Wide(std::string(60, 'l')) +
                      u"/ST=" + Wide(std::string(60, 's'));
  EXPECT_EQ(object->GetName(), full);
  const String subject = object->GetSubject();
  const String issuer = object->GetIssuer();
  // The range leaves open where the text is cut. Dropping the whole ST entry gives 254 characters
  // and cutting in mid-entry gives 255, and both pass. Losing the L entry as well would leave 191
  // and fail the lower bound.
  EXPECT_LE(subject.size(), 255u);
  EXPECT_GT(subject.size(), 200u);
  // What remains must be an unchanged beginning of the full name, with no ellipsis or other mark
  // at the cut.
  EXPECT_EQ(full.compare(0, subject.size(), subject), 0);
  EXPECT_EQ(issuer, subject);
}

// Only 0 counts as verified. Of the errors, just the two about dates also set the outside-validity
// answer; a missing issuer, a bad signature and a negative code such as -1 are plain failures.
TEST(CertificateObject, VerificationErrorsGiveVerifiedAndOutsideValidity) {
  const Testing::TestCertificate made = Testing::MakeCertificate({});
  const struct {
    int32_t Error;
    bool Verified;
    bool Outside;
  } cases[] = {
      {0, true, false},
      {X509_V_ERR_CERT_NOT_YET_VALID, false, true},
      {X509_V_ERR_CERT_HAS_EXPIRED, false, true},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false, false},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, false, false},
      {-1, false, false},
  };
  for (const auto& c : cases) {
    const auto object = ObjectOf(made, false, nullptr, c.Error);
    EXPECT_EQ(object->IsVerified(), c.Verified) << c.Error;
    EXPECT_EQ(object->IsOutsideValidity(), c.Outside) << c.Error;
  }
}

// Only DNS entries are reported. The IP address in the first certificate is left out, and a
// certificate that has nothing but an IP address gives the same empty list as one without the
// extension.
TEST(CertificateObject, GivesTheDnsNamesOfTheSubjectAlternativeNames) {
  Testing::CertificateSpec spec;
  spec.DnsNames = {"one.example", "two.example"};
  spec.IpAddresses = {"192.0.2.7"};
  const auto withNames = ObjectOf(Testing::MakeCertificate(spec));
  EXPECT_EQ(withNames->GetSubjectAltNames(),
            (std::vector<std::string>{"one.example", "two.example"}));

  EXPECT_TRUE(ObjectOf(Testing::MakeCertificate({}))->GetSubjectAltNames().empty());
  Testing::CertificateSpec ipOnly;
  ipOnly.IpAddresses = {"192.0.2.7"};
  EXPECT_TRUE(ObjectOf(Testing::MakeCertificate(ipOnly))->GetSubjectAltNames().empty());
}

// Adds a subject-alternative-name extension of the given DNS names, each
// taken with its exact bytes, then signs again.
void AddDnsNames(const Testing::TestCertificate& made, const std::vector<std::string>& names) {
  // Owns the whole list: once a name is pushed, freeing altNames frees it too. The ASSERT macros
  // only leave this helper, so a failure here is recorded but the calling test goes on.
  GeneralNamesPtr altNames(GENERAL_NAMES_new());
  ASSERT_NE(altNames, nullptr);
  for (const std::string& name : names) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASSERT_NE(text, nullptr);
    // The explicit length keeps zero bytes inside the name. With -1 OpenSSL would measure the text
    // with strlen and stop at the first zero.
    ASSERT_EQ(ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())), 1);
    GENERAL_NAME* general = GENERAL_NAME_new();
    ASSERT_NE(general, nullptr);
    // The set0 call hands text over to general, and the push below hands general over to the list,
    // so neither is freed separately.
    GENERAL_NAME_set0_value(general, GEN_DNS, text);
    ASSERT_GT(sk_GENERAL_NAME_push(altNames.get(), general), 0);
  }
  // Encodes the list into the certificate and leaves altNames with its owner. X509V3_ADD_REPLACE
  // puts the extension in place of an existing one or adds it when there is none.
  ASSERT_EQ(X509_add1_ext_i2d(made.Certificate.get(), NID_subject_alt_name, altNames.get(), 0,
                              X509V3_ADD_REPLACE),
            1);
  // The extension belongs to the signed part, so the old signature no longer fits. X509_sign
  // returns the size of the signature, hence the test for more than 0 instead of equality with 1.
  ASSERT_GT(X509_sign(made.Certificate.get(), made.Key.get(), EVP_sha256()), 0);
}

TEST(CertificateObject, ADnsNameWithAZeroByteEmptiesTheNames) {
  const Testing::TestCertificate made = Testing::MakeCertificate({});
  // The second name has 26 bytes: 12 for "good.example", one zero and 13 for ".evil.example".
  // Without the count the string would end at the zero and the case would test nothing. Read as a
  // C string the name would pass for "good.example", so one such entry empties the whole list, the
  // harmless first name included.
  AddDnsNames(made, {"good.example", std::string("good.example\0.evil.example", 26)});
  // The bytes really hold the zero: the certificate round-trips through DER.
  const auto object = ObjectOf(made);
  const std::vector<uint8_t> der = made.Der();
  const auto decoded = std::make_unique<CertificateObjectImpl>(
      DecodeCertificate(der.data(), der.size()), nullptr, nullptr, 0);
  EXPECT_TRUE(object->GetSubjectAltNames().empty());
  EXPECT_TRUE(decoded->GetSubjectAltNames().empty());

  // The same helper with ordinary names gives both back, which shows that the empty answers above
  // come from the zero byte and not from the way the extension was added.
  const Testing::TestCertificate clean = Testing::MakeCertificate({});
  AddDnsNames(clean, {"good.example", "other.example"});
  EXPECT_EQ(ObjectOf(clean)->GetSubjectAltNames(),
            (std::vector<std::string>{"good.example", "other.example"}));
}

TEST(CertificateObject, GivesTheValidityTimesItWasMadeWith) {
  Testing::CertificateSpec spec;
  spec.NotBeforeSeconds = -7200;
  spec.NotAfterSeconds = 5 * 86400;
  // The spec's times are relative to the moment of creation, which lies somewhere between the two
  // clock readings. The expected values are therefore ranges: before and after bound each time
  // from below and above, even if the second changes in between.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const Testing::TestCertificate made = Testing::MakeCertificate(spec);
  const int64_t after = static_cast<int64_t>(std::time(nullptr));

  int64_t notBefore = 0;
  int64_t notAfter = 0;
  ObjectOf(made)->GetValidity(notBefore, notAfter);
  // GetValidity answers in milliseconds, so the clock's seconds are multiplied by 1000 after the
  // shift.
  EXPECT_GE(notBefore, (before - 7200) * 1000);
  EXPECT_LE(notBefore, (after - 7200) * 1000);
  EXPECT_GE(notAfter, (before + 5 * 86400) * 1000);
  EXPECT_LE(notAfter, (after + 5 * 86400) * 1000);
}

TEST(CertificateObject, ThumbprintIsTheSha1OfTheDer) {
  const Testing::TestCertificate made = MakeLeaf(MakeRoot());
  // EVP_MAX_MD_SIZE has room for the digest of any algorithm OpenSSL offers. SHA-1 fills 20 bytes
  // of it, and size says how many to compare.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ASSERT_EQ(X509_digest(made.Certificate.get(), EVP_sha1(), digest, &size), 1);
  ASSERT_EQ(size, 20u);

  const auto object = ObjectOf(made);
  std::vector<uint8_t> thumbprint;
  object->GetThumbprint(thumbprint);
  EXPECT_EQ(thumbprint, std::vector<uint8_t>(digest, digest + size));
  EXPECT_EQ(thumbprint, made.Thumbprint());

  const String text = ThumbprintText(*object);
  // Two hexadecimal digits per byte make 40 units for the 20 bytes. The loop below also pins the
  // case: a lower-case "a" would fail.
  EXPECT_EQ(text, Wide(made.ThumbprintHex()));
  ASSERT_EQ(text.size(), 40u);
  for (const char16_t unit : text) {
    EXPECT_TRUE((unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F'));
  }
}

TEST(CertificateObject, PathNamesTheAbsoluteFileAndTheThumbprint) {
  const Testing::TestCertificate made = Testing::MakeCertificate({});
  const String thumbprint = Wide(made.ThumbprintHex());
  const struct {
    const char16_t* Path;
    const char16_t* Fragment;
  } located[] = {
      {u"/store/certificate.pem", u""},
      // The location's own fragment is not part of the answer.
      {u"/store/bundle.pem", u"ABCDEF"},
      // Made from a path, not parsed: "#" and "?" stay in the file name.
      {u"/store/odd#name?.pem", u""},
      {u"/", u""},
  };
  for (const auto& c : located) {
    const std::unique_ptr<Uri> location = MakeFileUri(c.Path, c.Fragment);
    EXPECT_EQ(ObjectOf(made, false, location.get())->Path(),
              u"file://" + String(c.Path) + u"#" + thumbprint)
        << std::string(c.Path, c.Path + std::char_traits<char16_t>::length(c.Path));
  }
}

// An answer of Path needs an absolute file. An object without location, an empty path and relative
// paths, with or without "./", all end in the same error code.
TEST(CertificateObject, PathRefusesAMissingOrRelativeLocation) {
  const Testing::TestCertificate made = Testing::MakeCertificate({});
  EXPECT_EQ(Testing::ThrownCode([&] { ObjectOf(made)->Path(); }), ErrorBadLocation);
  for (const char16_t* path : {u"store/certificate.pem", u"certificate.pem", u"", u"./x.pem"}) {
    const std::unique_ptr<Uri> location = MakeFileUri(path);
    EXPECT_EQ(Testing::ThrownCode([&] { ObjectOf(made, false, location.get())->Path(); }), ErrorBadLocation);
  }
  // "x.pem" as a text without scheme is a relative path too.
  const std::unique_ptr<Uri> parsed = CreateUri(u"x.pem");
  EXPECT_EQ(Testing::ThrownCode([&] { ObjectOf(made, false, parsed.get())->Path(); }), ErrorBadLocation);
}

TEST(CertificateObject, ExportsDerThatDecodesToTheSameCertificate) {
  const Testing::TestCertificate made = MakeLeaf(MakeRoot());
  std::vector<uint8_t> der;
  // The object has a key here, yet the DER output must equal that of the certificate alone: only
  // the PEM format carries the key along.
  ObjectOf(made, true)->GetCertificate(der, CertificateFormatDer);
  EXPECT_EQ(der, made.Der());
  const X509Ptr decoded = DecodeCertificate(der.data(), der.size());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(X509_cmp(decoded.get(), made.Certificate.get()), 0);
}

// Copies by length, so a zero byte among the bytes would show up in the comparison and not shorten
// the text.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(CertificateObject, ExportsPemWithTheCertificateBlockThenTheKeyBlock) {
  const Testing::TestCertificate made = Testing::MakeCertificate({});
  std::vector<uint8_t> pem;
  ObjectOf(made)->GetCertificate(pem, CertificateFormatPem);
  EXPECT_EQ(Text(pem), made.CertificatePem());

  // pem still holds the first export. The exact comparison below thus also shows that
  // GetCertificate replaces the contents of the vector and does not append to them.
  ObjectOf(made, true)->GetCertificate(pem, CertificateFormatPem);
  EXPECT_EQ(Text(pem), made.CertificatePem() + made.KeyPem());

  // And it reads back: the certificate first, then the key.
  const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // The BIO reads straight from pem without copying it, so the vector must stay unchanged until
  // both reads are done.
  ASSERT_NE(bio, nullptr);
  // The BIO remembers its position, so the key read below continues behind the certificate block.
  // Reading in the other order would skip the certificate while looking for a key.
  const X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(X509_cmp(certificate.get(), made.Certificate.get()), 0);
  const EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), made.Key.get()), 1);
}

// A format value outside the known ones must throw and not fall back to DER or PEM. The object has
// a key, so the lack of one cannot be the cause.
TEST(CertificateObject, RefusesAnUnknownExportFormat) {
  const Testing::TestCertificate made = Testing::MakeCertificate({});
  std::vector<uint8_t> out = {1, 2, 3};
  for (const uint32_t format : {2u, 3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Testing::ThrownCode([&] { ObjectOf(made, true)->GetCertificate(out, format); }),
              ErrorCertificateExport)
        << format;
  }
}

// The blob of the key, as GetPrivateKey hands it out.
std::vector<uint8_t> KeyBlob(const CertificateObject& object, uint32_t& type,
                             std::vector<uint8_t>& der) {
  // Takes three views of one key: its type number, the bare DER and the full blob, so that the
  // caller can check that the blob is made of the other two. EXPECT is used because ASSERT cannot
  // leave a function that returns a value.
  const std::unique_ptr<KeyData> key = object.GetPrivateKey();
  type = key->GetType();
  EXPECT_TRUE(key->CopyData(der));
  std::vector<uint8_t> blob;
  key->CopyDataTo(blob);
  return blob;
}

std::vector<uint8_t> PrivateKeyDer(EVP_PKEY* key) {
  unsigned char* bytes = nullptr;
  // With a null pointer passed in, i2d_PrivateKey allocates the buffer itself. The bytes are
  // copied into the vector before OPENSSL_free releases it.
  const int size = i2d_PrivateKey(key, &bytes);
  EXPECT_GT(size, 0);
  std::vector<uint8_t> der(bytes, bytes + size);
  OPENSSL_free(bytes);
  return der;
}

// The blob starts with the type as four bytes, lowest first: 1 becomes 01 00 00 00 and 6 becomes
// 06 00 00 00. The DER follows directly, without a length field, so its size is the blob's size
// less four.
TEST(CertificateObject, KeyBlobIsTheTypeThenTheDerAndDecodesAgain) {
  const struct {
    Testing::TestKeyKind Kind;
    std::vector<uint8_t> Head;
    uint32_t Type;
  } cases[] = {
      {Testing::TestKeyKind::Rsa, {0x01, 0x00, 0x00, 0x00}, 1},
      {Testing::TestKeyKind::Ec, {0x06, 0x00, 0x00, 0x00}, 6},
  };
  for (const auto& c : cases) {
    Testing::CertificateSpec spec;
    spec.Key = c.Kind;
    const Testing::TestCertificate made = Testing::MakeCertificate(spec);
    uint32_t type = 0;
    std::vector<uint8_t> der;
    const std::vector<uint8_t> blob = KeyBlob(*ObjectOf(made, true), type, der);
    // Has to stop the test on failure, since the iterators at begin() + 4 below are valid only if
    // the blob has that many bytes.
    ASSERT_GT(blob.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + 4), c.Head);
    EXPECT_EQ(type, c.Type);
    EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 4, blob.end()), der);
    EXPECT_EQ(der, PrivateKeyDer(made.Key.get()));

    const EvpPkeyPtr decoded = DecodePrivateKey(blob.data(), blob.size());
    ASSERT_NE(decoded, nullptr);
    // EVP_PKEY_eq returns 1 for equal keys, but negative values for different key types or
    // unsupported comparisons. Testing for non-zero would take those for a match.
    EXPECT_EQ(EVP_PKEY_eq(decoded.get(), made.Key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(decoded.get()), EVP_PKEY_get_base_id(made.Key.get()));
  }
}

// Callers are expected to ask HasPrivateKey first: a missing key is reported by an exception, not
// by a null pointer.
TEST(CertificateObject, GetPrivateKeyWithoutKeyThrows) {
  const Testing::TestCertificate made = Testing::MakeCertificate({});
  const auto object = ObjectOf(made);
  EXPECT_FALSE(object->HasPrivateKey());
  EXPECT_EQ(Testing::ThrownCode([&] { object->GetPrivateKey(); }), ErrorCertificateNoPrivateKey);
  EXPECT_TRUE(ObjectOf(made, true)->HasPrivateKey());
}

// The source object is given everything a clone could carry over: a key, a location with a
// fragment, an expiry error and one chain certificate. That way each thing missing from the clone
// was really dropped and not absent from the start.
TEST(CertificateObject, CloneKeepsKeyAndLocationAndDropsChainAndError) {
  const Testing::TestCertificate root = MakeRoot();
  const Testing::TestCertificate leaf = MakeLeaf(root);
  const std::unique_ptr<Uri> location = MakeFileUri(u"/store/leaf.pem", u"X");
  const auto object = ObjectOf(leaf, true, location.get(), X509_V_ERR_CERT_HAS_EXPIRED);
  const std::vector<uint8_t> rootDer = root.Der();
  object->AddChainCertificate(rootDer.data(), rootDer.size());

  const std::unique_ptr<CertificateObject> clone = object->Clone();
  // Clone returns the interface type, and the raw pointers compared below are reached through the
  // implementation type.
  auto* copy = dynamic_cast<CertificateObjectImpl*>(clone.get());
  ASSERT_NE(copy, nullptr);
  // Different pointers with equal contents mean a deep copy, so the clone can outlive its source.
  // The key and the location below are checked in the same two steps.
  EXPECT_NE(copy->Certificate(), object->Certificate());
  EXPECT_EQ(X509_cmp(copy->Certificate(), leaf.Certificate.get()), 0);
  ASSERT_TRUE(copy->HasPrivateKey());
  EXPECT_NE(copy->PrivateKey(), object->PrivateKey());
  EXPECT_EQ(EVP_PKEY_eq(copy->PrivateKey(), leaf.Key.get()), 1);
  ASSERT_NE(copy->Location(), nullptr);
  EXPECT_NE(copy->Location(), object->Location());
  // The location keeps its own fragment "X" in the clone. Path does not show it, because there the
  // thumbprint takes the fragment's place.
  EXPECT_EQ(copy->Location()->ToString(), u"file:///store/leaf.pem#X");
  EXPECT_EQ(copy->Path(), object->Path());

  // The source failed with an expiry error, but the clone starts again at error 0 and so counts as
  // verified. Code that needs the verification result must ask the source object.
  EXPECT_TRUE(copy->IsVerified());
  EXPECT_FALSE(copy->IsOutsideValidity());
  EXPECT_TRUE(copy->Chain().empty());
  EXPECT_FALSE(copy->GetChain()->Valid());
  // Cloning leaves the source's chain as it was.
  EXPECT_EQ(object->Chain().size(), 1u);

  // Without key and location the clone has neither.
  const std::unique_ptr<CertificateObject> bare = ObjectOf(leaf)->Clone();
  EXPECT_FALSE(bare->HasPrivateKey());
  EXPECT_EQ(Testing::ThrownCode([&] { bare->Path(); }), ErrorBadLocation);
}

// A verification of leaf against a store that trusts the given roots.
class StoreVerification {
 public:
  // The leaf is only borrowed by the context and must outlive this object, while the store takes
  // its own references to the roots. The null passed last to X509_STORE_CTX_init means no
  // intermediate certificates are offered, so a leaf verifies only if a trusted root signed it
  // directly.
  StoreVerification(const Testing::TestCertificate& leaf,
                    const std::vector<const Testing::TestCertificate*>& trusted)
      : Store(X509_STORE_new()), Context(X509_STORE_CTX_new()) {
    EXPECT_NE(Store, nullptr);
    EXPECT_NE(Context, nullptr);
    for (const Testing::TestCertificate* root : trusted) {
      EXPECT_EQ(X509_STORE_add_cert(Store.get(), root->Certificate.get()), 1);
    }
    EXPECT_EQ(X509_STORE_CTX_init(Context.get(), Store.get(), leaf.Certificate.get(), nullptr), 1);
  }
  // X509_verify_cert can also return a negative value, hence the comparison with 1. Call it at
  // most once per object, since a context must be initialised again before another run.
  bool Verify() { return X509_verify_cert(Context.get()) == 1; }
  X509_STORE_CTX* Get() { return Context.get(); }

 private:
  // Declared before Context so that it is destroyed after it: the context points into the store
  // without owning it.
  std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>> Store;
  std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>> Context;
};

TEST(CertificateObject, TakesErrorAndChainCopiesFromAStoreContext) {
  const Testing::TestCertificate root = MakeRoot();
  const Testing::TestCertificate leaf = MakeLeaf(root);
  StoreVerification verification(leaf, {&root});
  // Must come before the object is built, because this run is what fills the context's chain and
  // error.
  ASSERT_TRUE(verification.Verify());

  CertificateObjectImpl object(leaf.CopyCertificate(), nullptr, nullptr, verification.Get());
  EXPECT_TRUE(object.IsVerified());
  // The chain begins with the verified certificate itself and ends with the trusted root, so one
  // leaf signed by one root gives two entries.
  ASSERT_EQ(object.Chain().size(), 2u);
  EXPECT_EQ(X509_cmp(object.Chain()[0].get(), leaf.Certificate.get()), 0);
  EXPECT_EQ(X509_cmp(object.Chain()[1].get(), root.Certificate.get()), 0);
  // Copies, not the context's own certificates.
  STACK_OF(X509)* contextChain = X509_STORE_CTX_get0_chain(verification.Get());
  EXPECT_NE(object.Chain()[0].get(), sk_X509_value(contextChain, 0));
  EXPECT_NE(object.Chain()[1].get(), sk_X509_value(contextChain, 1));

  // GetChain walks copies in the same order.
  const std::unique_ptr<CertificateIterator> chain = object.GetChain();
  std::vector<std::vector<uint8_t>> thumbprints;
  // Each round adds an empty vector and has GetThumbprint fill it in place, which records the
  // order of the walk as well as its contents.
  for (; chain->Valid(); chain->Next()) {
    thumbprints.emplace_back();
    chain->Current()->GetThumbprint(thumbprints.back());
  }
  EXPECT_EQ(thumbprints, (std::vector<std::vector<uint8_t>>{leaf.Thumbprint(), root.Thumbprint()}));
}

TEST(CertificateObject, TakesTheErrorOfAFailedVerification) {
  const Testing::TestCertificate root = MakeRoot();
  Testing::CertificateSpec expiredSpec;
  expiredSpec.Issuer = &root;
  // Valid from two days ago until one day ago. The root is trusted and signed it, so the dates are
  // the only reason for the failure.
  expiredSpec.NotBeforeSeconds = -2 * 86400;
  expiredSpec.NotAfterSeconds = -86400;
  const Testing::TestCertificate expired = Testing::MakeCertificate(expiredSpec);
  // Signed by a second root that has the same name as the trusted one but another key. A match by
  // name alone must not make it verified.
  const Testing::TestCertificate untrusted = MakeLeaf(MakeRoot());

  StoreVerification expiredRun(expired, {&root});
  EXPECT_FALSE(expiredRun.Verify());
  CertificateObjectImpl expiredObject(expired.CopyCertificate(), nullptr, nullptr, expiredRun.Get());
  EXPECT_EQ(X509_STORE_CTX_get_error(expiredRun.Get()), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_FALSE(expiredObject.IsVerified());
  EXPECT_TRUE(expiredObject.IsOutsideValidity());

  StoreVerification untrustedRun(untrusted, {&root});
  EXPECT_FALSE(untrustedRun.Verify());
  CertificateObjectImpl untrustedObject(untrusted.CopyCertificate(), nullptr, nullptr,
                                        untrustedRun.Get());
  // Shows that a failure which has nothing to do with dates leaves the outside-validity answer
  // false.
  EXPECT_FALSE(untrustedObject.IsVerified());
  EXPECT_FALSE(untrustedObject.IsOutsideValidity());
}

TEST(CertificateObject, AStoreContextWithoutChainGivesAnEmptyChain) {
  const Testing::TestCertificate made = Testing::MakeCertificate({});
  // Initialised, not yet verified: OpenSSL has built no chain.
  StoreVerification notRun(made, {});
  // Checks the starting point of the test: a null chain, not an empty one, is what the constructor
  // receives from this context.
  ASSERT_EQ(X509_STORE_CTX_get0_chain(notRun.Get()), nullptr);
  CertificateObjectImpl object(made.CopyCertificate(), nullptr, nullptr, notRun.Get());
  EXPECT_TRUE(object.Chain().empty());
  EXPECT_FALSE(object.GetChain()->Valid());
}

TEST(CertificateObject, AddChainCertificateAppendsGoodDerAndRefusesGarbage) {
  const Testing::TestCertificate root = MakeRoot();
  const Testing::TestCertificate leaf = MakeLeaf(root);
  const auto object = ObjectOf(leaf);
  const std::vector<uint8_t> rootDer = root.Der();
  const std::vector<uint8_t> leafDer = leaf.Der();
  // Certificates are appended in call order, and nothing here has been verified: adding to the
  // chain only needs DER that decodes.
  object->AddChainCertificate(leafDer.data(), leafDer.size());
  object->AddChainCertificate(rootDer.data(), rootDer.size());
  ASSERT_EQ(object->Chain().size(), 2u);
  EXPECT_EQ(X509_cmp(object->Chain()[1].get(), root.Certificate.get()), 0);

  // From the start of decoding to its end: no bytes at all, a tag without a length, a well-formed
  // sequence holding just the integer 1, and a real certificate short of its last byte.
  const std::vector<std::vector<uint8_t>> garbage = {
      {},
      {0x30},
      {0x30, 0x03, 0x02, 0x01, 0x01},
      std::vector<uint8_t>(rootDer.begin(), rootDer.end() - 1),
  };
  for (const std::vector<uint8_t>& bytes : garbage) {
    // Created anew for each input, so that an error traced for one case cannot satisfy the check
    // for the next.
    Testing::TracedErrors traced;
    EXPECT_EQ(Testing::ThrownCode([&] { object->AddChainCertificate(bytes.data(), bytes.size()); }), ErrorSsl)
        << bytes.size();
    const auto errors = traced.Take();
    EXPECT_NE(std::find(errors.begin(), errors.end(), std::make_pair(3u, ErrorSsl)), errors.end());
  }
  // Four refusals later the chain still has its two entries: a failed call adds nothing.
  EXPECT_EQ(object->Chain().size(), 2u);
}

TEST(CertificateObject, DecodersRefuseSizesBeyondTheirLength) {
  const Testing::TestCertificate made = Testing::MakeCertificate({});
  const std::vector<uint8_t> der = made.Der();
  // OpenSSL's decoders take the length as a long, and this size is too large for one. The cast
  // comes before the addition, as LONG_MAX + 1 would overflow in signed arithmetic. The buffer
  // really holds only der.size() bytes, so the refusal must rest on the number alone, before any
  // reading.
  const size_t tooLarge = static_cast<size_t>(LONG_MAX) + 1 + der.size();
  EXPECT_EQ(DecodeCertificate(der.data(), tooLarge), nullptr);
  EXPECT_EQ(Testing::ThrownCode([&] { ObjectOf(made)->AddChainCertificate(der.data(), tooLarge); }), ErrorSsl);

  uint32_t type = 0;
  std::vector<uint8_t> keyDer;
  const std::vector<uint8_t> blob = KeyBlob(*ObjectOf(made, true), type, keyDer);
  // Four of the added 5 stand for the type in front of the key. Once they are taken off, LONG_MAX
  // + 1 + keyDer.size() remains, still beyond what a long can hold.
  EXPECT_EQ(DecodePrivateKey(blob.data(), static_cast<size_t>(LONG_MAX) + 5 + keyDer.size()),
            nullptr);
}

using Asn1OctetStringPtr =
    std::unique_ptr<ASN1_OCTET_STRING, OpenSslDeleter<ASN1_OCTET_STRING_free>>;

// Adds an extension whose value octets are exactly the given bytes.
void AddRawExtension(const Testing::TestCertificate& made, int nid, const std::string& octets) {
  // Writes no tag or length of its own into the value, which lets a test supply malformed
  // contents. The certificate is not signed again here; a caller that needs a valid signature does
  // so afterwards.
  Asn1OctetStringPtr data(ASN1_OCTET_STRING_new());
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(octets.data()),
                                  static_cast<int>(octets.size())),
            1);
  X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, nid, 0, data.get());
  ASSERT_NE(extension, nullptr);
  // The position -1 appends at the end. X509_add_ext stores a copy, so the extension made here is
  // freed in any case, and before the assertion, which could leave the function.
  const int added = X509_add_ext(made.Certificate.get(), extension, -1);
  X509_EXTENSION_free(extension);
  ASSERT_EQ(added, 1);
}

// Returns the first match. A missing name is recorded as a failure and gives an empty text, so
// that it cannot be mistaken for an extension whose value is empty.
std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& extensions,
                    const std::string& name) {
  for (const auto& [shortName, value] : extensions) {
    if (shortName == name) {
      return value;
    }
  }
  ADD_FAILURE() << "no extension " << name;
  return {};
}

TEST(CertificateObject, ExtensionValuesSkipTagAndLengthAndEndAtAZero) {
  Testing::CertificateSpec spec;
  spec.NsComment = "made by the tests";
  const Testing::TestCertificate made = Testing::MakeCertificate(spec);
  // Starts with one pair to show that GetExtensions keeps what the vector already holds; the
  // certificate's own extensions therefore begin at index 1.
  std::vector<std::pair<std::string, std::string>> extensions = {{"kept", "first"}};
  ASSERT_TRUE(ObjectOf(made)->GetExtensions(extensions));
  // Appended after what out held, one pair per extension, in order.
  ASSERT_EQ(extensions.size(), 1u + static_cast<size_t>(X509_get_ext_count(made.Certificate.get())));
  EXPECT_EQ(extensions[0], (std::pair<std::string, std::string>{"kept", "first"}));
  EXPECT_EQ(extensions[1].first, "subjectKeyIdentifier");
  EXPECT_EQ(extensions[2].first, "basicConstraints");
  // CA:FALSE is the empty sequence 30 00: nothing after tag and length.
  EXPECT_EQ(extensions[2].second, "");
  // The comment is stored as 16 11 and then 17 characters: tag, length, text. Skipping two bytes
  // leaves exactly the text.
  EXPECT_EQ(ValueOf(extensions, "nsComment"), "made by the tests");

  // A value of 128 bytes or more has a two-byte DER length: the second one
  // stays at the front of the text.
  Testing::CertificateSpec longSpec;
  // The length 200 is encoded as 81 C8, so the value begins 16 81 C8. Two bytes are skipped and C8
  // remains in front of the 200 letters.
  longSpec.NsComment = std::string(200, 'x');
  std::vector<std::pair<std::string, std::string>> longExtensions;
  ASSERT_TRUE(ObjectOf(Testing::MakeCertificate(longSpec))->GetExtensions(longExtensions));
  EXPECT_EQ(ValueOf(longExtensions, "nsComment"), "\xC8" + std::string(200, 'x'));
}

TEST(CertificateObject, ExtensionValuesStayWithinTheirOctets) {
  // In the fifth row 16 05 is skipped and the text stops at the zero, giving "ab" and not
  // "ab\0cd". The last row claims 127 bytes but has two, and the end of the octets decides. The
  // literals are split after the escapes because a hexadecimal escape would otherwise swallow
  // letters such as "abc".
  const struct {
    std::string Octets;
    std::string Value;
  } cases[] = {
      {std::string(), ""},
      {std::string("\x16", 1), ""},
      {std::string("\x16\x03", 2), ""},
      {std::string("\x16\x03" "abc", 5), "abc"},
      {std::string("\x16\x05" "ab\0cd", 7), "ab"},
      // A length byte that claims more than there is: still only what is there.
      {std::string("\x16\x7F" "ab", 4), "ab"},
  };
  for (const auto& c : cases) {
    Testing::CertificateSpec spec;
    // Leaves the raw extension as the only one, so it can be checked at index 0.
    spec.NoExtensions = true;
    const Testing::TestCertificate made = Testing::MakeCertificate(spec);
    AddRawExtension(made, NID_netscape_comment, c.Octets);
    std::vector<std::pair<std::string, std::string>> extensions;
    ASSERT_TRUE(ObjectOf(made)->GetExtensions(extensions)) << c.Octets.size();
    ASSERT_EQ(extensions.size(), 1u);
    EXPECT_EQ(extensions[0].first, "nsComment");
    EXPECT_EQ(extensions[0].second, c.Value) << c.Octets.size();
  }
}

TEST(CertificateObject, ACertificateWithoutExtensionsHasNone) {
  Testing::CertificateSpec spec;
  spec.NoExtensions = true;
  std::vector<std::pair<std::string, std::string>> extensions = {{"kept", "first"}};
  // The return value tells a certificate without extensions from one that has some, and the
  // caller's vector stays untouched.
  EXPECT_FALSE(ObjectOf(Testing::MakeCertificate(spec))->GetExtensions(extensions));
  EXPECT_EQ(extensions.size(), 1u);
}

// The value is 30 05 82 10 7A 7A: the sequence claims five bytes where four follow, and the DNS
// name claims sixteen where two follow. Decoding it makes OpenSSL queue an error, which must not
// be left behind: later code on this thread that consults the queue would blame its own call for
// it.
TEST(CertificateObject, AMalformedExtensionOfAPeerLeavesNoOpenSslError) {
  Testing::CertificateSpec spec;
  spec.NoExtensions = true;
  const Testing::TestCertificate made = Testing::MakeCertificate(spec);
  // A DNS name whose length runs past the end of its sequence.
  AddRawExtension(made, NID_subject_alt_name, std::string("\x30\x05\x82\x10zz", 6));
  ASSERT_GT(X509_sign(made.Certificate.get(), made.Key.get(), EVP_sha256()), 0);
  // Encoding and decoding again gives the object a certificate read from bytes, as one received
  // from a peer would be.
  const std::vector<uint8_t> der = made.Der();
  const CertificateObjectImpl peer(DecodeCertificate(der.data(), der.size()), nullptr, nullptr, 0);
  // Removes whatever the setup above may have queued, so that an error found below comes from the
  // call just made.
  ERR_clear_error();
  EXPECT_TRUE(peer.GetSubjectAltNames().empty());
  // Peeking reads the oldest error without removing it, and 0 means the queue is empty. The label
  // tells which of the two calls left something.
  EXPECT_EQ(ERR_peek_error(), 0u) << "GetSubjectAltNames";
  // The spec names no issuer, as for a root, yet the answer is false: with an extension that
  // cannot be decoded the certificate does not count as self-signed.
  EXPECT_FALSE(peer.IsSelfSigned());
  EXPECT_EQ(ERR_peek_error(), 0u) << "IsSelfSigned";
}

}  // namespace
}  // namespace Network
