// Certificate objects, key blobs, certificate times and the two iterators,
// as the TLS layer and the stores rely on them. Byte forms are compared with
// what OpenSSL itself writes, or with bytes written out here.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificate_object_impl.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/utf_conversion.h"
#include "network/ssl/certificate.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/uri.h"
#include "testing/byte_pieces.h"
#include "testing/contract_support.h"
#include "testing/test_certificates.h"
#include "testing/traced_errors.h"

namespace Network {
namespace {

using Testing::Bytes;
using Testing::CertificateSpec;
using Testing::MakeCertificate;
using Testing::MakeObject;
using Testing::TestCertificate;

// Turns the UTF-16 text of the certificate interface into UTF-8, so that expectations can be
// ordinary string literals.
std::string Narrow(const String& text) { return Utf16ToUtf8(text); }

using Testing::Thrown;

// Brackets each test with an empty OpenSSL error queue. An entry left behind by one call could be
// taken for the cause of a later, unrelated failure, so a leftover counts as a test failure here.
// Tests that provoke OpenSSL errors on purpose and may leave entries clear the queue themselves
// before they end.
class CertificateContract : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override {
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's queue is left empty";
    ERR_clear_error();
  }
};

// Gives the name as OpenSSL writes it into a caller's buffer of the given size: at most size - 1
// characters and a terminating zero, so 256 yields no more than 255 characters. The size must be
// positive, because the result is read as a C string.
std::string OneLine(const X509_NAME* name, int size) {
  std::vector<char> buffer(static_cast<size_t>(size), 'x');
  X509_NAME_oneline(name, buffer.data(), size);
  return buffer.data();
}

TEST_F(CertificateContract, NamesAreTheOneLineFormWidened) {
  CertificateSpec rootSpec;
  rootSpec.CommonName = "Root";
  rootSpec.SubjectEntries = {{"O", "Maker"}};
  rootSpec.IsCa = true;
  const TestCertificate root = MakeCertificate(rootSpec);
  CertificateSpec leafSpec;
  leafSpec.CommonName = "leaf.example";
  leafSpec.SubjectEntries = {{"O", "Org"}, {"OU", "Unit"}};
  leafSpec.Issuer = &root;
  const TestCertificate leaf = MakeCertificate(leafSpec);
  const auto object = MakeObject(leaf);
  // The entries appear in the order in which the subject holds them, common name first. GetName
  // and GetSubject agree only while the name is short; the next test shows where they part.
  EXPECT_EQ(Narrow(object->GetName()), "/CN=leaf.example/O=Org/OU=Unit");
  EXPECT_EQ(Narrow(object->GetSubject()), "/CN=leaf.example/O=Org/OU=Unit");
  EXPECT_EQ(Narrow(object->GetIssuer()), "/CN=Root/O=Maker");
}

TEST_F(CertificateContract, LongNamesAreWholeInGetNameAndCutInSubjectAndIssuer) {
  CertificateSpec spec;
  spec.CommonName = std::string(60, 'c');
  // Makes the name long enough to be cut. Each of the six OU entries takes 4 + 60 = 64 characters
  // with its "/OU=", and so does the common name with "/CN=", which gives 7 * 64 = 448 characters
  // against a limit of 255.
  for (char unit = 'a'; unit < 'g'; ++unit) {
    spec.SubjectEntries.emplace_back("OU", std::string(60, unit));
  }
  const TestCertificate certificate = MakeCertificate(spec);
  const X509_NAME* subject = X509_get_subject_name(certificate.Certificate.get());
  // With a null buffer OpenSSL allocates the whole text itself. The text is copied before
  // OPENSSL_free releases it.
  char* whole = X509_NAME_oneline(subject, nullptr, 0);
  const std::string wholeName = whole;
  OPENSSL_free(whole);
  ASSERT_GT(wholeName.size(), 255u);
  const auto object = MakeObject(certificate);
  EXPECT_EQ(Narrow(object->GetName()), wholeName);
  // The expected cut comes from OpenSSL with a 256-byte buffer, because how much of the last
  // entries it drops is OpenSSL's decision and not a plain cut at 255 characters.
  const std::string cut = OneLine(subject, 256);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(Narrow(object->GetSubject()), cut);
  // Self-signed: the issuer is the same name.
  EXPECT_EQ(Narrow(object->GetIssuer()), cut);
}

// Only the error 0 counts as verified, and only the two errors about the certificate's own dates
// count as outside validity. The code for a CRL that is not yet valid sounds alike but must give
// false for both, as must the unknown value -1.
TEST_F(CertificateContract, VerificationErrorDecidesVerifiedAndOutsideValidity) {
  const TestCertificate certificate = MakeCertificate({});
  struct Case {
    int32_t Error;
    bool Verified;
    bool Outside;
  };
  const Case cases[] = {
      {0, true, false},
      {X509_V_ERR_CERT_NOT_YET_VALID, false, true},
      {X509_V_ERR_CERT_HAS_EXPIRED, false, true},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, false, false},
      {X509_V_ERR_CRL_NOT_YET_VALID, false, false},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false, false},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false, false},
      {-1, false, false},
  };
  // Pins the numbers OpenSSL gives the two date errors, so a library that numbers them otherwise
  // stops the test here.
  ASSERT_EQ(X509_V_ERR_CERT_NOT_YET_VALID, 9);
  ASSERT_EQ(X509_V_ERR_CERT_HAS_EXPIRED, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Error);
    // After the certificate, MakeObject takes whether to attach its key, then the location, then
    // the verification error.
    const auto object = MakeObject(certificate, false, nullptr, c.Error);
    EXPECT_EQ(object->IsVerified(), c.Verified);
    EXPECT_EQ(object->IsOutsideValidity(), c.Outside);
  }
}

TEST_F(CertificateContract, SelfSignedAsOpenSslChecksIssuers) {
  CertificateSpec caSpec;
  caSpec.CommonName = "CA";
  caSpec.IsCa = true;
  const TestCertificate ca = MakeCertificate(caSpec);
  CertificateSpec leafSpec;
  leafSpec.Issuer = &ca;
  const TestCertificate leaf = MakeCertificate(leafSpec);
  const TestCertificate plain = MakeCertificate({});
  EXPECT_TRUE(MakeObject(ca)->IsSelfSigned());
  EXPECT_FALSE(MakeObject(leaf)->IsSelfSigned());
  // The certificate names itself as issuer, but OpenSSL also looks at extensions such as key usage
  // before it accepts an issuer. The expected answer is therefore asked of OpenSSL instead of
  // being fixed as true.
  const bool plainSelfIssued =
      X509_check_issued(plain.Certificate.get(), plain.Certificate.get()) == X509_V_OK;
  EXPECT_EQ(MakeObject(plain)->IsSelfSigned(), plainSelfIssued);
}

TEST_F(CertificateContract, KeyBlobIsTheTypeLittleEndianThenTheDerOfTheKey) {
  struct Case {
    Testing::TestKeyKind Kind;
    Bytes Type;
  };
  const Case cases[] = {{Testing::TestKeyKind::Rsa, {0x01, 0x00, 0x00, 0x00}},
                        {Testing::TestKeyKind::Ec, {0x06, 0x00, 0x00, 0x00}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Testing::Hex(c.Type));
    CertificateSpec spec;
    spec.Key = c.Kind;
    const TestCertificate certificate = MakeCertificate(spec);
    const auto object = MakeObject(certificate, true);
    ASSERT_TRUE(object->HasPrivateKey());
    const std::unique_ptr<KeyData> key = object->GetPrivateKey();
    ASSERT_TRUE(key);
    const Bytes der = Testing::PrivateKeyDer(certificate.Key.get());
    ASSERT_FALSE(der.empty());
    // The first byte is the lowest one in little-endian order, and both types are below 256, so it
    // equals the whole number.
    EXPECT_EQ(key->GetType(), c.Type[0]);
    // The stray byte shows that CopyDataTo replaces what the vector held; appending would leave EE
    // in front of the blob.
    Bytes blob = {0xEE};
    key->CopyDataTo(blob);
    EXPECT_EQ(Testing::Hex(blob), Testing::Hex(Testing::Cat({c.Type, der})));
    Bytes data = {0xEE};
    EXPECT_TRUE(key->CopyData(data));
    EXPECT_EQ(data, der);
    // The blob decodes to the same key.
    const EvpPkeyPtr decoded = DecodePrivateKey(blob.data(), blob.size());
    ASSERT_TRUE(decoded);
    // EVP_PKEY_eq answers 1 for equal keys and 0 or a negative number otherwise, so the result is
    // compared with 1 and not tested for being non-zero.
    EXPECT_EQ(EVP_PKEY_eq(decoded.get(), certificate.Key.get()), 1);
  }
}

TEST_F(CertificateContract, NoKeyMeansNoPrivateKey) {
  const auto object = MakeObject(MakeCertificate({}));
  EXPECT_FALSE(object->HasPrivateKey());
  // GetPrivateKey throws when there is no key instead of returning null, so code that may meet a
  // certificate without a key asks HasPrivateKey first.
  const auto error = Thrown([&] { object->GetPrivateKey(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), ErrorCertificateNoPrivateKey);
  EXPECT_EQ(error->GetText(), u"");
}

TEST_F(CertificateContract, MakeKeyDataHoldsTypeAndBytes) {
  const Bytes der = {0x30, 0x02, 0x01, 0x00};
  // The type has four different bytes, so their order in the blob is visible: 0x04030201 must be
  // written as 01 02 03 04, lowest byte first.
  const auto key = MakeKeyData(der.data(), der.size(), 0x04030201);
  EXPECT_EQ(key->GetType(), 0x04030201u);
  Bytes blob;
  key->CopyDataTo(blob);
  EXPECT_EQ(Testing::Hex(blob), "01 02 03 04 30 02 01 00");
  Bytes data;
  EXPECT_TRUE(key->CopyData(data));
  EXPECT_EQ(data, der);

  // Without key bytes the two copy methods differ. CopyData answers false and leaves the caller's
  // vector alone, while CopyDataTo still replaces its content with the four type bytes.
  const auto empty = MakeKeyData(nullptr, 0, KeyTypeEc);
  Bytes untouched = {0xAA};
  EXPECT_FALSE(empty->CopyData(untouched));
  EXPECT_EQ(untouched, Bytes{0xAA});
  empty->CopyDataTo(untouched);
  EXPECT_EQ(Testing::Hex(untouched), "06 00 00 00");
}

TEST_F(CertificateContract, KeyTypeTableBothWays) {
  ASSERT_EQ(EVP_PKEY_RSA, 6);
  ASSERT_EQ(EVP_PKEY_DSA, 116);
  ASSERT_EQ(EVP_PKEY_DH, 28);
  ASSERT_EQ(EVP_PKEY_EC, 408);
  // Several key types share one OpenSSL id, so the way there and back does not return every type:
  // 2 maps to 6, and 6 maps back to 1. In the same way 4 comes back as 3.
  const std::pair<uint32_t, int> forward[] = {{1, 6}, {2, 6}, {3, 116}, {4, 116}, {5, 28}, {6, 408}};
  for (const auto& [keyType, evp] : forward) {
    EXPECT_EQ(KeyType2EVP(keyType), evp) << keyType;
  }
  const std::pair<int, uint32_t> backward[] = {{6, 1}, {116, 3}, {28, 5}, {408, 6}};
  for (const auto& [evp, keyType] : backward) {
    EXPECT_EQ(EVP2KeyType(evp), keyType) << evp;
  }
  // Tries both edges of the table, 0 just below it and 7 just above, and the largest 32-bit value.
  for (const uint32_t keyType : {0u, 7u, 8u, 0xFFFFFFFFu}) {
    const auto error = Thrown([&] { KeyType2EVP(keyType); });
    ASSERT_TRUE(error) << keyType;
    EXPECT_EQ(error->GetCode(), ErrorKeyType);
    EXPECT_EQ(error->GetText(), u"");
  }
  // RSA-PSS and DHX keys have ids of their own although they are relatives of RSA and DH. They
  // must be refused and not folded into types 1 and 5.
  for (const int evp : {0, -1, 1, EVP_PKEY_RSA_PSS, EVP_PKEY_DHX, EVP_PKEY_ED25519,
                        EVP_PKEY_X25519, EVP_PKEY_SM2}) {
    const auto error = Thrown([&] { EVP2KeyType(evp); });
    ASSERT_TRUE(error) << evp;
    EXPECT_EQ(error->GetCode(), ErrorKeyType);
  }
}

// Shows the two ways decoding can fail. Bytes that do not fit their type give a null pointer,
// while a type outside the table throws ErrorKeyType, so a caller has to be ready for both.
TEST_F(CertificateContract, DecodePrivateKeyReadsTheTypeThenTheDer) {
  const TestCertificate ec = MakeCertificate({});
  const Bytes der = Testing::PrivateKeyDer(ec.Key.get());
  const Bytes good = Testing::Cat({{0x06, 0x00, 0x00, 0x00}, der});
  const EvpPkeyPtr decoded = DecodePrivateKey(good.data(), good.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(EVP_PKEY_eq(decoded.get(), ec.Key.get()), 1);

  // Too short for the type, the wrong type for the bytes, bytes cut short.
  const Bytes shortBlob = {0x06, 0x00, 0x00};
  EXPECT_FALSE(DecodePrivateKey(shortBlob.data(), shortBlob.size()));
  // Four bytes hold the type and no key at all.
  EXPECT_FALSE(DecodePrivateKey(good.data(), 4));
  // The same key bytes under the RSA type: the type selects the decoder, so an EC key labelled 1
  // must not be recognised by its content.
  const Bytes rsaType = Testing::Cat({{0x01, 0x00, 0x00, 0x00}, der});
  EXPECT_FALSE(DecodePrivateKey(rsaType.data(), rsaType.size()));
  EXPECT_FALSE(DecodePrivateKey(good.data(), good.size() - 1));
  // The failed decodes may have left entries in OpenSSL's queue, which would otherwise make
  // TearDown fail the test.
  ERR_clear_error();

  const Bytes unknownType = Testing::Cat({{0x07, 0x00, 0x00, 0x00}, der});
  const auto error = Thrown([&] { DecodePrivateKey(unknownType.data(), unknownType.size()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), ErrorKeyType);
  ERR_clear_error();
}

TEST_F(CertificateContract, DecodeAndCopyGiveIndependentEqualObjects) {
  const TestCertificate certificate = MakeCertificate({});
  const Bytes der = certificate.Der();
  const X509Ptr decoded = DecodeCertificate(der.data(), der.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(X509_cmp(decoded.get(), certificate.Certificate.get()), 0);
  // One missing byte already breaks the outer DER length. Cut and empty input give null here,
  // whereas AddChainCertificate throws for such bytes.
  EXPECT_FALSE(DecodeCertificate(der.data(), der.size() - 1));
  EXPECT_FALSE(DecodeCertificate(der.data(), 0));
  ERR_clear_error();

  const EvpPkeyPtr copy = CopyPrivateKey(certificate.Key.get());
  ASSERT_TRUE(copy);
  // The copy must be a key object of its own and not another reference to the same one, so the
  // pointers have to differ while the contents are equal.
  EXPECT_NE(copy.get(), certificate.Key.get());
  EXPECT_EQ(EVP_PKEY_eq(copy.get(), certificate.Key.get()), 1);
}

TEST_F(CertificateContract, PathIsFileAbsolutePathHashAndThumbprint) {
  const TestCertificate certificate = MakeCertificate({});
  const std::string thumbprint = Testing::UpperHex(Testing::Sha1(certificate.Der()));
  // Checks the thumbprint worked out here against the one the test certificate reports, so that
  // both agree before the paths are built on it.
  ASSERT_EQ(thumbprint, certificate.ThumbprintHex());
  struct Case {
    std::unique_ptr<Uri> Location;
    std::string Path;
  };
  Case cases[] = {
      {MakeFileUri(u"/srv/certs/a.pem"), "file:///srv/certs/a.pem#" + thumbprint},
      {MakeFileUri(u"/srv/a#b.pem", u"OLD"), "file:///srv/a#b.pem#" + thumbprint},
      {MakeFileUri(u"/srv/q?x.pem"), "file:///srv/q?x.pem#" + thumbprint},
      {CreateUri(u"file:///srv/c.pem#OLD"), "file:///srv/c.pem#" + thumbprint},
      {CreateUri(u"/srv/plain.pem"), "file:///srv/plain.pem#" + thumbprint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    const auto object = MakeObject(certificate, false, c.Location.get());
    EXPECT_EQ(Narrow(object->Path()), c.Path);
    EXPECT_EQ(Narrow(ThumbprintText(*object)), thumbprint);
  }
  // No location, or a relative one.
  for (const char16_t* relative : {u"certs/a.pem", u"a.pem", u""}) {
    const std::unique_ptr<Uri> location = CreateUri(relative);
    const auto error = Thrown([&] { MakeObject(certificate, false, location.get())->Path(); });
    ASSERT_TRUE(error) << Narrow(relative);
    EXPECT_EQ(error->GetCode(), ErrorBadLocation);
  }
  // An object can exist without a location, as many tests here use it; asking for its path is what
  // throws.
  const auto error = Thrown([&] { MakeObject(certificate)->Path(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), ErrorBadLocation);
}

TEST_F(CertificateContract, ThumbprintIsTheSha1OfTheDer) {
  const TestCertificate certificate = MakeCertificate({});
  // Starts with three stray bytes, so the result has to be resized to the 20 bytes of a SHA-1
  // digest as well as filled.
  Bytes thumbprint(3, 0xEE);
  MakeObject(certificate)->GetThumbprint(thumbprint);
  EXPECT_EQ(thumbprint.size(), 20u);
  EXPECT_EQ(thumbprint, Testing::Sha1(certificate.Der()));
  EXPECT_EQ(thumbprint, certificate.Thumbprint());
}

TEST_F(CertificateContract, DerAndPemAreWhatOpenSslWrites) {
  CertificateSpec rsaSpec;
  rsaSpec.Key = Testing::TestKeyKind::Rsa;
  const TestCertificate certificates[] = {MakeCertificate({}), MakeCertificate(rsaSpec)};
  for (const TestCertificate& certificate : certificates) {
    const Bytes der = Testing::DerOf(certificate.Certificate.get());
    Bytes out(7, 0xEE);
    MakeObject(certificate)->GetCertificate(out, CertificateFormatDer);
    EXPECT_EQ(out, der);
    // The vector still holds the DER from the call before, so appending instead of replacing would
    // double it. The attached key must make no difference in this format.
    MakeObject(certificate, true)->GetCertificate(out, CertificateFormatDer);
    EXPECT_EQ(out, der) << "DER holds the certificate only";

    const std::string certificateOnly = Testing::OpenSslPem(certificate.Certificate.get(), nullptr);
    out.assign(5, 0xEE);
    MakeObject(certificate)->GetCertificate(out, CertificateFormatPem);
    EXPECT_EQ(std::string(out.begin(), out.end()), certificateOnly);

    const std::string withKey =
        Testing::OpenSslPem(certificate.Certificate.get(), certificate.Key.get());
    // Searching backwards from position 0 is a test for a prefix. It makes sure that the reference
    // text itself starts with the certificate, which is the order the object has to follow when
    // the key comes along.
    ASSERT_EQ(withKey.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    out.assign(5, 0xEE);
    MakeObject(certificate, true)->GetCertificate(out, CertificateFormatPem);
    EXPECT_EQ(std::string(out.begin(), out.end()), withKey);
  }
}

// The object has both a certificate and a key, so nothing but the format number can be the reason
// for the refusal.
TEST_F(CertificateContract, OtherFormatsThrowWithoutText) {
  const auto object = MakeObject(MakeCertificate({}), true);
  for (const uint32_t format : {2u, 3u, 0xFFFFFFFFu}) {
    Bytes out = {0x01};
    const auto error = Thrown([&] { object->GetCertificate(out, format); });
    ASSERT_TRUE(error) << format;
    EXPECT_EQ(error->GetCode(), ErrorCertificateExport);
    EXPECT_EQ(error->GetText(), u"");
  }
}

// Returns a copy of the certificate whose subject alternative names are exactly the given ones, in
// their order. The values are stored as raw strings with an explicit size, so zero bytes and empty
// names get in unchanged. IP addresses are octet strings; the other types used here are IA5
// strings.
X509Ptr WithAltNames(const TestCertificate& certificate,
                     const std::vector<std::pair<int, std::string>>& names) {
  X509Ptr copy(X509_dup(certificate.Certificate.get()));
  GENERAL_NAMES* general = sk_GENERAL_NAME_new_null();
  for (const auto& [type, value] : names) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_STRING* text = ASN1_STRING_type_new(type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
    ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()));
    // Ownership moves with these two calls: the name takes the text and the list takes the name.
    // The single GENERAL_NAMES_free below therefore releases all of them, and freeing any part
    // separately would release it twice.
    GENERAL_NAME_set0_value(name, type, text);
    sk_GENERAL_NAME_push(general, name);
  }
  // Adds the extension if the copy has none and replaces it otherwise. The list is encoded into
  // the certificate, so it remains ours to free.
  EXPECT_EQ(X509_add1_ext_i2d(copy.get(), NID_subject_alt_name, general, 0, X509V3_ADD_REPLACE),
            1);
  GENERAL_NAMES_free(general);
  // The changed extension no longer matches the old signature, so the copy is signed again with
  // the certificate's own key.
  EXPECT_GT(X509_sign(copy.get(), certificate.Key.get(), EVP_sha256()), 0);
  return copy;
}

TEST_F(CertificateContract, SubjectAltNamesAreTheDnsNamesInOrder) {
  CertificateSpec spec;
  spec.DnsNames = {"one.example", "two.example"};
  spec.IpAddresses = {"192.0.2.7"};
  const TestCertificate named = MakeCertificate(spec);
  EXPECT_EQ(MakeObject(named)->GetSubjectAltNames(),
            (std::vector<std::string>{"one.example", "two.example"}));
  EXPECT_TRUE(MakeObject(MakeCertificate({}))->GetSubjectAltNames().empty());

  const TestCertificate plain = MakeCertificate({});
  struct Case {
    std::vector<std::pair<int, std::string>> Names;
    std::vector<std::string> Expected;
  };
  const std::string ip("\xC0\x00\x02\x07", 4);
  // A zero byte in one DNS name empties the whole answer, whether the name stands first or last:
  // good.example is lost together with the name beside it. C code would read that name as "evil",
  // not as the 13 characters it has. An empty DNS name is still a name and is kept, while
  // addresses and mail names are passed over.
  const Case cases[] = {
      {{{GEN_IPADD, ip}, {GEN_DNS, "b.example"}, {GEN_EMAIL, "m@x"}, {GEN_DNS, "a.example"}},
       {"b.example", "a.example"}},
      {{{GEN_DNS, "good.example"}, {GEN_DNS, std::string("evil\0.example", 13)}}, {}},
      {{{GEN_DNS, std::string("\0", 1)}, {GEN_DNS, "good.example"}}, {}},
      // A zero byte in a name of another type does not matter.
      {{{GEN_IPADD, ip}, {GEN_DNS, "ok.example"}}, {"ok.example"}},
      {{{GEN_DNS, ""}}, {""}},
  };
  for (const Case& c : cases) {
    X509Ptr altered = WithAltNames(plain, c.Names);
    CertificateObjectImpl object(std::move(altered), nullptr, nullptr, 0);
    EXPECT_EQ(object.GetSubjectAltNames(), c.Expected);
  }
}

// Days since 1970-01-01 of a civil date, for every year.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before. The leap day
  // then falls on the last day of the year and shifts no later month.
  year -= month <= 2;
  // An era is 400 years, after which the calendar repeats. Division in C++ rounds towards zero, so
  // 399 is taken off negative years to round down: year -1 gives -400 / 400 = -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // Months are renumbered from March = 0 to February = 11, and the formula gives the days before
  // each: 0 for March, 155 / 5 = 31 for April, 308 / 5 = 61 for May. The -3 wraps in unsigned
  // arithmetic, but the sum comes out right.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 719468 moves day zero from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the year becomes 1969, so the era is 4 and the year of the era 369; day 306 of that
  // year is day 135080 of the era, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// The tests' own reference for certificate times, in milliseconds since 1970 in UTC. It does not
// check its arguments, so they must form a real date. The day count is already 64 bits wide, and
// the LL factors keep the other products so.
int64_t CivilMs(int year, int month, int day, int hour, int minute, int second) {
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
             86400000 +
         hour * 3600000LL + minute * 60000LL + second * 1000LL;
}

// Runs with a local time zone five hours east of UTC, without summer time.
class CertificateTimeContract : public CertificateContract {
 protected:
  void SetUp() override {
    CertificateContract::SetUp();
    // The pointer from getenv may become invalid once setenv changes the variable, so the value is
    // copied before that.
    const char* previous = std::getenv("TZ");
    if (previous) {
      PreviousZone = previous;
    }
    // TZ offsets count westwards, so a minus sign means east of UTC. The C library may keep using
    // the old zone until tzset reads the variable again.
    setenv("TZ", "TST-5", 1);
    tzset();
    // This is the amount to add to a local time to get UTC, hence negative in the east: 12:30
    // local is 07:30 UTC.
    Offset = Common::GetLocalTimeOffsetMs();
    ASSERT_EQ(Offset, -5 * 3600000LL) << "the local offset follows TZ";
  }
  void TearDown() override {
    if (PreviousZone) {
      setenv("TZ", PreviousZone->c_str(), 1);
    } else {
      // An unset TZ means the system's zone, while an empty one means UTC, so a variable that was
      // not there before is removed and not set to an empty string.
      unsetenv("TZ");
    }
    tzset();
    CertificateContract::TearDown();
  }

  // Has no value when TZ was not set before the test, which TearDown has to tell apart from an
  // empty value.
  std::optional<std::string> PreviousZone;
  int64_t Offset = 0;
};

// One raw time and the civil fields it must convert to. When Valid is false the fields are not
// looked at and ErrorSslGeneral is expected; when Utc is false the local offset is added to the
// expected value.
struct TimeCase {
  int Type;
  const char* Text;
  bool Valid;
  int Year, Month, Day, Hour, Minute, Second;
  bool Utc;
};

TEST_F(CertificateTimeContract, ConvertTimeCountsCivilDaysAndOffsetsOnlyLocalTimes) {
  // What follows the digits counts only through the final "Z". The zone in "2402291230+0100" is
  // not applied: the text is read as 12:30 local time, which is 07:30 UTC in this fixture.
  // Fractions are dropped, so 45.25 seconds become 45.
  const TimeCase cases[] = {
      // UTCTime: 49 is 2049, 50 is 1950.
      {V_ASN1_UTCTIME, "490101000000Z", true, 2049, 1, 1, 0, 0, 0, true},
      {V_ASN1_UTCTIME, "500101000000Z", true, 1950, 1, 1, 0, 0, 0, true},
      {V_ASN1_UTCTIME, "700101000000Z", true, 1970, 1, 1, 0, 0, 0, true},
      {V_ASN1_UTCTIME, "991231235959Z", true, 1999, 12, 31, 23, 59, 59, true},
      {V_ASN1_UTCTIME, "240229123045Z", true, 2024, 2, 29, 12, 30, 45, true},
      // Seconds only when both characters are digits.
      {V_ASN1_UTCTIME, "2402291230Z", true, 2024, 2, 29, 12, 30, 0, true},
      {V_ASN1_UTCTIME, "24022912305Z", true, 2024, 2, 29, 12, 30, 0, true},
      // Without a final "Z" the time is local.
      {V_ASN1_UTCTIME, "240229123045", true, 2024, 2, 29, 12, 30, 45, false},
      {V_ASN1_UTCTIME, "2402291230+0100", true, 2024, 2, 29, 12, 30, 0, false},
      {V_ASN1_UTCTIME, "2402291230", true, 2024, 2, 29, 12, 30, 0, false},
      // GeneralizedTime, leap years by the civil calendar.
      {V_ASN1_GENERALIZEDTIME, "20240229123045Z", true, 2024, 2, 29, 12, 30, 45, true},
      {V_ASN1_GENERALIZEDTIME, "20000229000000Z", true, 2000, 2, 29, 0, 0, 0, true},
      {V_ASN1_GENERALIZEDTIME, "21000301000000Z", true, 2100, 3, 1, 0, 0, 0, true},
      {V_ASN1_GENERALIZEDTIME, "21001231235959Z", true, 2100, 12, 31, 23, 59, 59, true},
      {V_ASN1_GENERALIZEDTIME, "19691231235959Z", true, 1969, 12, 31, 23, 59, 59, true},
      {V_ASN1_GENERALIZEDTIME, "16000301000000Z", true, 1600, 3, 1, 0, 0, 0, true},
      {V_ASN1_GENERALIZEDTIME, "99991231235959Z", true, 9999, 12, 31, 23, 59, 59, true},
      {V_ASN1_GENERALIZEDTIME, "202402291230", true, 2024, 2, 29, 12, 30, 0, false},
      {V_ASN1_GENERALIZEDTIME, "20240229123045.25Z", true, 2024, 2, 29, 12, 30, 45, true},
      // Too short, not digits, months and days outside the calendar.
      {V_ASN1_GENERALIZEDTIME, "20240229123", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_GENERALIZEDTIME, "2024022912Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_UTCTIME, "240229123", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_UTCTIME, "", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_UTCTIME, "24a229123000Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_UTCTIME, "2402291 3000Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_GENERALIZEDTIME, "2024-2-29123000Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_UTCTIME, "241301000000Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_UTCTIME, "240001000000Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_UTCTIME, "240230000000Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_UTCTIME, "230229000000Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_UTCTIME, "240100000000Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_UTCTIME, "250431000000Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_UTCTIME, "241232000000Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_GENERALIZEDTIME, "21000229000000Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_GENERALIZEDTIME, "19000229000000Z", false, 0, 0, 0, 0, 0, 0, false},
      // Another type.
      {V_ASN1_OCTET_STRING, "240229123045Z", false, 0, 0, 0, 0, 0, 0, false},
      {V_ASN1_IA5STRING, "20240229123045Z", false, 0, 0, 0, 0, 0, 0, false},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " type " + std::to_string(c.Type));
    // Built as raw strings: OpenSSL's own checks would refuse some of them.
    ASN1_STRING* time = ASN1_STRING_type_new(c.Type);
    // A length of -1 makes OpenSSL measure the text as a C string.
    ASSERT_EQ(ASN1_STRING_set(time, c.Text, -1), 1);
    // The value is compared inside the call, as an exception leaves nothing to compare. Thrown
    // hands the error back, so the string can be freed on both ways out.
    const auto error = Thrown([&] {
      const int64_t value = ConvertTime(time);
      if (c.Valid) {
        EXPECT_EQ(value, CivilMs(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second) +
                             (c.Utc ? 0 : Offset));
      }
    });
    // Freed before the checks, because a failing ASSERT_TRUE returns from the test at once.
    ASN1_STRING_free(time);
    if (c.Valid) {
      EXPECT_FALSE(error) << "threw " << std::hex << (error ? error->GetCode() : 0);
    } else {
      ASSERT_TRUE(error) << "accepted";
      EXPECT_EQ(error->GetCode(), ErrorSslGeneral);
      EXPECT_EQ(error->GetText(), u"");
    }
  }
}

TEST_F(CertificateTimeContract, TimeToMillisecondsOffsetsOnlyLocalTimes) {
  EXPECT_EQ(TimeToMilliseconds(1970, 1, 1, 0, 0, 0, true), 0);
  // Worked out by hand: 2024-02-29 is day 19782 since 1970, and 12:30:45 is 45045 seconds, so
  // 19782 * 86400 + 45045 = 1709209845 seconds.
  EXPECT_EQ(TimeToMilliseconds(2024, 2, 29, 12, 30, 45, true), 1709209845000LL);
  EXPECT_EQ(TimeToMilliseconds(2024, 2, 29, 12, 30, 45, false), 1709209845000LL + Offset);
  // The first of March comes right after the leap day, if there is one: 2100 has none and 1972 has
  // one. The date in 1950 lies before 1970 and must give a negative number.
  EXPECT_EQ(TimeToMilliseconds(2100, 3, 1, 0, 0, 0, true), CivilMs(2100, 3, 1, 0, 0, 0));
  EXPECT_EQ(TimeToMilliseconds(1972, 3, 1, 0, 0, 0, true), CivilMs(1972, 3, 1, 0, 0, 0));
  EXPECT_EQ(TimeToMilliseconds(1950, 6, 15, 8, 0, 0, true), CivilMs(1950, 6, 15, 8, 0, 0));
}

TEST_F(CertificateTimeContract, ValidityIsTheCertificatesTimesInUtc) {
  CertificateSpec spec;
  // Both limits are seconds relative to the present, here two hours back and one day ahead.
  spec.NotBeforeSeconds = -7200;
  spec.NotAfterSeconds = 86400;
  const TestCertificate certificate = MakeCertificate(spec);
  int64_t notBefore = 0;
  int64_t notAfter = 0;
  const int64_t now = Common::GetCurrentTimeMs();
  MakeObject(certificate)->GetValidity(notBefore, notAfter);
  EXPECT_EQ(notBefore, ConvertTime(X509_get0_notBefore(certificate.Certificate.get())));
  EXPECT_EQ(notAfter, ConvertTime(X509_get0_notAfter(certificate.Certificate.get())));
  // Certificate times end in "Z": no local offset.
  EXPECT_NEAR(static_cast<double>(notBefore), static_cast<double>(now - 7200000), 120000.0);
  // Two minutes of tolerance cover the time between making the certificate and reading the clock.
  // A local offset added by mistake would shift the values by five hours and fail clearly.
  EXPECT_NEAR(static_cast<double>(notAfter), static_cast<double>(now + 86400000), 120000.0);
}

using Extensions = std::vector<std::pair<std::string, std::string>>;

TEST_F(CertificateContract, ExtensionsAreShortNamesAndTheirValuesAfterTwoBytes) {
  CertificateSpec spec;
  spec.NsComment.emplace("7");
  spec.DnsNames = {"a.example"};
  const TestCertificate certificate = MakeCertificate(spec);
  X509* x509 = certificate.Certificate.get();
  // What to expect, read from the certificate through OpenSSL.
  Extensions expected = {{"before", "kept"}};
  // Builds the expected list by the same rule the object follows: skip the two bytes of a DER tag
  // and a short length, take the rest as text, and name it by OpenSSL's short name.
  for (int index = 0; index < X509_get_ext_count(x509); ++index) {
    X509_EXTENSION* extension = X509_get_ext(x509, index);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
    const size_t size = static_cast<size_t>(ASN1_STRING_length(data));
    // With two bytes or fewer there is nothing after the header, and the subtraction would wrap
    // for fewer than two.
    std::string value = size > 2 ? std::string(bytes + 2, size - 2) : std::string();
    // Taking the C string cuts the value at its first zero byte, as the object does. Values that
    // are not text can contain one.
    value = value.c_str();
    expected.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension))), value);
  }
  // The entry already in the list must survive, because GetExtensions appends to what the caller
  // passes.
  Extensions out = {{"before", "kept"}};
  EXPECT_TRUE(MakeObject(certificate)->GetExtensions(out));
  EXPECT_EQ(out, expected);
  // Comparing the two lists would also succeed if the comment were missing from the certificate,
  // so the flag proves that this readable value was really seen.
  bool sawComment = false;
  for (const auto& [name, value] : out) {
    if (name == "nsComment") {
      EXPECT_EQ(value, "7");
      sawComment = true;
    }
  }
  EXPECT_TRUE(sawComment);
}

TEST_F(CertificateContract, NoExtensionsAnswersFalseAndLeavesTheList) {
  CertificateSpec spec;
  spec.NoExtensions = true;
  Extensions out = {{"before", "kept"}};
  // The answer false stands for a certificate without extensions and is no error: nothing is
  // thrown and the list stays as it was.
  EXPECT_FALSE(MakeObject(MakeCertificate(spec))->GetExtensions(out));
  EXPECT_EQ(out, (Extensions{{"before", "kept"}}));
}

TEST_F(CertificateContract, ExtensionValuesAreBoundedByTheirOctets) {
  CertificateSpec spec;
  spec.NoExtensions = true;
  const TestCertificate plain = MakeCertificate(spec);
  const std::string text200(200, 'p');
  const std::string text256(256, 'q');
  struct Case {
    Bytes Octets;
    std::string Value;
  };
  // Exactly two bytes are skipped, whatever the length form. For 16 81 C8 that leaves C8 in front
  // of the 200 letters. For 16 82 01 00 the text starts with 01 and ends at the zero byte after
  // it, so the 256 letters are never reached. A length that claims more than is there does no harm
  // to the result: 16 05 with a zero in the middle ends at "12".
  const Case cases[] = {
      {{}, ""},
      {{0x16}, ""},
      {{0x16, 0x00}, ""},
      {{0x16, 0x01, '7'}, "7"},
      {{0x16, 0x05, '1', '2', 0x00, '3', '4'}, "12"},
      {{0x04, 0x02, 'a', 'b'}, "ab"},
      // Longer lengths take more bytes, which then begin the text.
      {Testing::Cat({{0x16, 0x81, 0xC8}, Testing::S(text200)}), "\xC8" + text200},
      {Testing::Cat({{0x16, 0x82, 0x01, 0x2C}, Testing::S(std::string(300, 'r'))}),
       "\x01\x2C" + std::string(300, 'r')},
      {Testing::Cat({{0x16, 0x82, 0x01, 0x00}, Testing::S(text256)}), "\x01"},
  };
  for (const Case& c : cases) {
    // Four bytes are enough to tell the cases apart in a failure message; the minimum keeps the
    // range inside shorter inputs.
    SCOPED_TRACE(Testing::Hex(Bytes(c.Octets.begin(),
                                    c.Octets.begin() + std::min<size_t>(c.Octets.size(), 4))));
    // The value is the last bytes of the DER, so a read past the octets
    // runs into whatever follows the certificate's buffer.
    X509Ptr altered =
        Testing::WithRawExtension(plain, NID_netscape_comment, c.Octets, plain.Key.get());
    CertificateObjectImpl object(std::move(altered), nullptr, nullptr, 0);
    Extensions out;
    EXPECT_TRUE(object.GetExtensions(out));
    // The base certificate was made without extensions, so the one put in is the only one.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, "nsComment");
    EXPECT_EQ(out[0].second, c.Value);
  }
  // An object OpenSSL has no name for.
  ASN1_OBJECT* unknown = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
  X509Ptr copy(X509_dup(plain.Certificate.get()));
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  const Bytes octets = {0x0C, 0x02, 'h', 'i'};
  ASN1_OCTET_STRING_set(data, octets.data(), static_cast<int>(octets.size()));
  X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, unknown, 0, data);
  X509_add_ext(copy.get(), extension, -1);
  // OpenSSL copied the object and the data into the extension, and the extension into the
  // certificate, so all three are still ours to free.
  X509_EXTENSION_free(extension);
  ASN1_OCTET_STRING_free(data);
  ASN1_OBJECT_free(unknown);
  CertificateObjectImpl object(std::move(copy), nullptr, nullptr, 0);
  Extensions out;
  EXPECT_TRUE(object.GetExtensions(out));
  ASSERT_EQ(out.size(), 1u);
  // An unknown object is reported under OpenSSL's name for an undefined one and is not left out,
  // so several such extensions in a certificate would share one name.
  EXPECT_EQ(out[0].first, OBJ_nid2sn(NID_undef));
  EXPECT_EQ(out[0].second, "hi");
}

// Walks the chain of an object once and returns the DER of each certificate in order. On the way
// it checks what callers of the iterator rely on: GetChain gives an iterator even for an empty
// chain, a valid position has an object, and the end has none.
std::vector<Bytes> ChainDers(const CertificateObject& object) {
  std::vector<Bytes> ders;
  std::unique_ptr<CertificateIterator> chain = object.GetChain();
  EXPECT_TRUE(chain);
  // The guard stops after 100 positions, so an iterator whose Next does not advance fails the
  // check after the loop instead of hanging the test.
  for (int guard = 0; chain->Valid() && guard < 100; ++guard, chain->Next()) {
    Bytes der;
    if (!chain->Current()) {
      ADD_FAILURE() << "a valid position without object";
      break;
    }
    chain->Current()->GetCertificate(der, CertificateFormatDer);
    ders.push_back(der);
  }
  EXPECT_EQ(chain->Current(), nullptr);
  return ders;
}

TEST_F(CertificateContract, AddedChainCertificatesComeBackInOrderAsPlainObjects) {
  CertificateSpec caSpec;
  caSpec.IsCa = true;
  caSpec.CommonName = "CA";
  const TestCertificate ca = MakeCertificate(caSpec);
  CertificateSpec middleSpec;
  middleSpec.IsCa = true;
  middleSpec.CommonName = "Middle";
  middleSpec.Issuer = &ca;
  const TestCertificate middle = MakeCertificate(middleSpec);
  const std::unique_ptr<Uri> location = MakeFileUri(u"/srv/x.pem");
  // The object gets a key and a location so that the checks below can show that its chain entries
  // take over neither.
  auto object = MakeObject(middle, true, location.get(), 0);
  // The chain starts empty: an object's own certificate is not part of it unless it is added, as
  // happens next.
  EXPECT_TRUE(ChainDers(*object).empty());
  const Bytes caDer = ca.Der();
  const Bytes middleDer = middle.Der();
  object->AddChainCertificate(middleDer.data(), middleDer.size());
  object->AddChainCertificate(caDer.data(), caDer.size());
  EXPECT_EQ(ChainDers(*object), (std::vector<Bytes>{middleDer, caDer}));

  std::unique_ptr<CertificateIterator> chain = object->GetChain();
  object.reset();  // the iterator holds copies
  ASSERT_TRUE(chain->Valid());
  // This pointer is promised to stay the same only until Next, so everything about the first
  // certificate is checked before moving on.
  CertificateObject* first = chain->Current();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(chain->Current(), first) << "the same object until Next";
  const CertificateIterator& constChain = *chain;
  EXPECT_EQ(constChain.Current(), first);
  EXPECT_FALSE(first->HasPrivateKey());
  // Chain entries are made with no verification error, so this says nothing about whether the
  // certificate was really verified.
  EXPECT_TRUE(first->IsVerified());
  EXPECT_TRUE(ChainDers(*first).empty());
  EXPECT_TRUE(Thrown([&] { first->Path(); }));
  EXPECT_EQ(Narrow(first->GetSubject()), "/CN=Middle");
  chain->Next();
  ASSERT_TRUE(chain->Valid());
  EXPECT_EQ(Narrow(chain->Current()->GetSubject()), "/CN=CA");
  chain->Next();
  EXPECT_FALSE(chain->Valid());
  EXPECT_EQ(chain->Current(), nullptr);
  EXPECT_EQ(constChain.Current(), nullptr);
  // Moving on at the end must stay at the end and not run past the stored certificates.
  chain->Next();
  EXPECT_FALSE(chain->Valid());
}

TEST_F(CertificateContract, ChainCertificatesThatDoNotDecodeThrowTracedAndLeaveTheChain) {
  const TestCertificate certificate = MakeCertificate({});
  auto object = MakeObject(certificate);
  const Bytes der = certificate.Der();
  // One certificate that decodes is added first, so the last check can tell an untouched chain
  // from an emptied one.
  object->AddChainCertificate(der.data(), der.size());
  // The header announces three bytes, but only two follow.
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01};
  const Bytes cut(der.begin(), der.end() - 1);
  for (const Bytes& bytes : {garbage, cut, Bytes{}}) {
    SCOPED_TRACE(bytes.size());
    Testing::TracedErrors traced;
    const auto error = Thrown([&] { object->AddChainCertificate(bytes.data(), bytes.size()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), ErrorSsl);
    // OpenSSL's entries follow the prefix; no bytes may be refused before
    // OpenSSL sees them, so the prefix may stand alone.
    EXPECT_EQ(Narrow(error->GetText()).rfind(
                  "CertDeserializer: failed restore certificate from DER data!", 0),
              0u)
        << Narrow(error->GetText());
    // The throwing call has to empty the queue itself; here the test does not clear it first, as
    // the decoding tests above do.
    EXPECT_EQ(ERR_peek_error(), 0u);
    const auto errors = traced.Take();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), std::make_pair(3u, ErrorSsl));
  }
  EXPECT_EQ(ChainDers(*object), (std::vector<Bytes>{der}));
}

TEST_F(CertificateContract, CloneKeepsCertificateKeyAndLocationAndDropsTheRest) {
  const TestCertificate certificate = MakeCertificate({});
  // The path contains a '#' and the location has a fragment as well. A clone that parsed the text
  // of the location again could split the path at the wrong place, and the comparison of the two
  // paths would show it.
  const std::unique_ptr<Uri> location = MakeFileUri(u"/srv/a#b.pem", u"FRAG");
  // The object carries a verification error on purpose, so that the clone's clean state is a real
  // difference.
  auto object = MakeObject(certificate, true, location.get(), X509_V_ERR_CERT_HAS_EXPIRED);
  const Bytes der = certificate.Der();
  object->AddChainCertificate(der.data(), der.size());
  const String path = object->Path();
  Bytes blob;
  object->GetPrivateKey()->CopyDataTo(blob);

  const std::unique_ptr<CertificateObject> clone = object->Clone();
  // The original is destroyed before the clone is examined, so certificate, key and location must
  // not depend on it.
  object.reset();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->Path(), path);
  // The error is not carried over, so the clone of an expired certificate answers that it is
  // verified. Code that needs the result of a verification has to ask the original object.
  EXPECT_TRUE(clone->IsVerified());
  EXPECT_FALSE(clone->IsOutsideValidity());
  EXPECT_TRUE(ChainDers(*clone).empty());
  ASSERT_TRUE(clone->HasPrivateKey());
  Bytes cloneBlob;
  clone->GetPrivateKey()->CopyDataTo(cloneBlob);
  EXPECT_EQ(cloneBlob, blob);
  Bytes cloneDer;
  clone->GetCertificate(cloneDer, CertificateFormatDer);
  EXPECT_EQ(cloneDer, der);

  const auto bare = MakeObject(certificate)->Clone();
  EXPECT_FALSE(bare->HasPrivateKey());
  EXPECT_TRUE(Thrown([&] { bare->Path(); }));
}

TEST_F(CertificateContract, StoreContextGivesErrorAndChain) {
  CertificateSpec caSpec;
  caSpec.IsCa = true;
  caSpec.CommonName = "CA";
  const TestCertificate ca = MakeCertificate(caSpec);
  CertificateSpec goodSpec;
  goodSpec.Issuer = &ca;
  CertificateSpec expiredSpec;
  expiredSpec.Issuer = &ca;
  expiredSpec.NotBeforeSeconds = -7200;
  expiredSpec.NotAfterSeconds = -3600;
  // The two leaves have the same issuer, so they get different serial numbers to remain distinct
  // certificates.
  expiredSpec.Serial = 2;
  const TestCertificate good = MakeCertificate(goodSpec);
  const TestCertificate expired = MakeCertificate(expiredSpec);
  for (const TestCertificate* leaf : {&good, &expired}) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca.Certificate.get());
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(context, store, leaf->Certificate.get(), nullptr), 1);
    // The return value is ignored because the expired leaf is meant to fail. The error and the
    // chain are read from the context afterwards, as the object does.
    X509_verify_cert(context);
    ERR_clear_error();
    const int error = X509_STORE_CTX_get_error(context);
    std::vector<Bytes> expectedChain;
    // This call returns a new stack with its own references, so the stack and its certificates are
    // both released below. The chain begins with the leaf itself, unlike one filled by
    // AddChainCertificate.
    STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(context);
    for (int index = 0; chain && index < sk_X509_num(chain); ++index) {
      expectedChain.push_back(Testing::DerOf(sk_X509_value(chain, index)));
    }
    sk_X509_pop_free(chain, X509_free);
    ASSERT_FALSE(expectedChain.empty());

    CertificateObjectImpl object(leaf->CopyCertificate(), nullptr, nullptr, context);
    // Context and store are gone before the object is checked, so it must have taken the error and
    // the chain while it was being built.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    EXPECT_EQ(object.IsVerified(), error == 0);
    EXPECT_EQ(object.IsOutsideValidity(), error == X509_V_ERR_CERT_HAS_EXPIRED);
    EXPECT_EQ(ChainDers(object), expectedChain);
  }
}

TEST_F(CertificateContract, CertIteratorImplWalksItsObjectsOnce) {
  std::vector<std::unique_ptr<CertificateObjectImpl>> none;
  // The iterator takes over the vector and its objects. Without any it starts at its end, and Next
  // there changes nothing.
  CertIteratorImpl empty(std::move(none));
  EXPECT_FALSE(empty.Valid());
  EXPECT_EQ(empty.Current(), nullptr);
  empty.Next();
  EXPECT_FALSE(empty.Valid());

  CertificateSpec first;
  first.CommonName = "first";
  CertificateSpec second;
  second.CommonName = "second";
  std::vector<std::unique_ptr<CertificateObjectImpl>> objects;
  objects.push_back(MakeObject(MakeCertificate(first)));
  objects.push_back(MakeObject(MakeCertificate(second)));
  CertIteratorImpl iterator(std::move(objects));
  ASSERT_TRUE(iterator.Valid());
  EXPECT_EQ(Narrow(iterator.Current()->GetName()), "/CN=first");
  // The const overload has to give the same object, not a copy.
  EXPECT_EQ(iterator.Current(), static_cast<const CertIteratorImpl&>(iterator).Current());
  iterator.Next();
  ASSERT_TRUE(iterator.Valid());
  EXPECT_EQ(Narrow(iterator.Current()->GetName()), "/CN=second");
  iterator.Next();
  EXPECT_FALSE(iterator.Valid());
  EXPECT_EQ(iterator.Current(), nullptr);
  iterator.Next();
  EXPECT_FALSE(iterator.Valid());
  EXPECT_EQ(iterator.Current(), nullptr);

  // The iterator over plain certificates also starts at its end when it is given none.
  X509ChainOfTrust noChain({});
  EXPECT_FALSE(noChain.Valid());
  EXPECT_EQ(noChain.Current(), nullptr);
}

}  // namespace
}  // namespace Network
