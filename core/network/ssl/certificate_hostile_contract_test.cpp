// Certificate and key bytes from a peer or a hand-over record, cut at every
// length: nothing decodes from a part of them, a chain certificate that does
// not decode is refused with its error and leaves the chain as it was, and
// OpenSSL's error queue is left empty each time.

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdint>
#include <string>
#include <vector>

#include "certificate_object_impl.h"
#include "common/error.h"
#include "network/ssl/certificate.h"
#include "network/ssl/error_codes.h"
#include "testing/byte_pieces.h"
#include "testing/contract_support.h"
#include "testing/test_certificates.h"
#include "testing/traced_errors.h"

namespace Network {
namespace {

using Testing::Bytes;
using Testing::MakeCertificate;
using Testing::TestCertificate;
using Testing::Thrown;

class CertificateHostile : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
};

// A copy of exactly the first size bytes, so that a read past them is seen
// by the sanitizer.
Bytes Prefix(const Bytes& bytes, size_t size) {
  Bytes prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size));
  prefix.shrink_to_fit();
  return prefix;
}

size_t ChainLength(const CertificateObject& object) {
  std::unique_ptr<CertificateIterator> chain = object.GetChain();
  size_t length = 0;
  for (; chain && chain->Valid() && length < 100; chain->Next()) ++length;
  return length;
}

TEST_F(CertificateHostile, NoPrefixOfACertificateDecodesOrJoinsAChain) {
  Testing::CertificateSpec spec;
  spec.DnsNames = {"a.example", "b.example"};
  const TestCertificate certificate = MakeCertificate(spec);
  const Bytes der = certificate.Der();
  auto object = Testing::MakeObject(certificate);
  object->AddChainCertificate(der.data(), der.size());
  ASSERT_EQ(ChainLength(*object), 1u);
  for (size_t size = 0; size < der.size(); ++size) {
    SCOPED_TRACE("first " + std::to_string(size) + " bytes");
    const Bytes cut = Prefix(der, size);
    EXPECT_FALSE(DecodeCertificate(cut.data(), cut.size()));
    ERR_clear_error();
    Testing::TracedErrors traced;
    const auto error = Thrown([&] { object->AddChainCertificate(cut.data(), cut.size()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), ErrorSsl);
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's queue is left empty";
    EXPECT_EQ(ChainLength(*object), 1u);
  }
  // The whole certificate still decodes, so each cut failed for its cut.
  EXPECT_TRUE(DecodeCertificate(der.data(), der.size()));
}

TEST_F(CertificateHostile, NoPrefixOfAKeyBlobDecodes) {
  for (const Testing::TestKeyKind kind : {Testing::TestKeyKind::Ec, Testing::TestKeyKind::Rsa}) {
    Testing::CertificateSpec spec;
    spec.Key = kind;
    const TestCertificate certificate = MakeCertificate(spec);
    const Bytes der = Testing::PrivateKeyDer(certificate.Key.get());
    const Bytes type = kind == Testing::TestKeyKind::Ec ? Bytes{0x06, 0x00, 0x00, 0x00}
                                                        : Bytes{0x01, 0x00, 0x00, 0x00};
    const Bytes blob = Testing::Cat({type, der});
    ASSERT_TRUE(DecodePrivateKey(blob.data(), blob.size()));
    for (size_t size = 0; size < blob.size(); ++size) {
      SCOPED_TRACE("first " + std::to_string(size) + " bytes");
      const Bytes cut = Prefix(blob, size);
      EXPECT_FALSE(DecodePrivateKey(cut.data(), cut.size()));
      ERR_clear_error();
    }
  }
}

}  // namespace
}  // namespace Network
