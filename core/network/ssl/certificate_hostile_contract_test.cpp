// Certificate and key bytes from a peer, a hand-over record or a file, cut
// at every length: nothing decodes from a part of them, a chain certificate
// that does not decode is refused with its error and leaves the chain as it
// was, a cut file lists only what it holds, and OpenSSL's error queue is
// left empty each time.

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "certificate_object_impl.h"
#include "common/error.h"
#include "common/utf_conversion.h"
#include "network/ssl/certificate.h"
#include "network/ssl/certificate_folder.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/uri.h"
#include "testing/byte_pieces.h"
#include "testing/contract_support.h"
#include "testing/temp_dir.h"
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
  // An EC key: small enough to cut at every length.
  const TestCertificate certificate = MakeCertificate({});
  const Bytes blob =
      Testing::Cat({{0x06, 0x00, 0x00, 0x00}, Testing::PrivateKeyDer(certificate.Key.get())});
  ASSERT_TRUE(DecodePrivateKey(blob.data(), blob.size()));
  for (size_t size = 0; size < blob.size(); ++size) {
    SCOPED_TRACE("first " + std::to_string(size) + " bytes");
    const Bytes cut = Prefix(blob, size);
    EXPECT_FALSE(DecodePrivateKey(cut.data(), cut.size()));
    ERR_clear_error();
  }
}

// A store reads any file of its folder; a file cut at any byte (one being
// written, or damaged) lists only certificates it really holds, each with
// its own key or none.
TEST_F(CertificateHostile, ACutPemFileListsOnlyWhatItHolds) {
  Testing::CertificateSpec first;
  first.CommonName = "first";
  Testing::CertificateSpec second;
  second.CommonName = "second";
  const TestCertificate a = MakeCertificate(first);
  const TestCertificate b = MakeCertificate(second);
  const std::string whole = a.KeyPem() + a.CertificatePem() + b.CertificatePem();
  const Bytes aKey = Testing::PrivateKeyDer(a.Key.get());
  const ::Testing::TempDir directory;
  const std::string file = directory / "cut.pem";
  std::map<std::string, size_t> seen;  // thumbprint: cuts that listed it
  // Every cut near the start or end of a block (its BEGIN and END lines and
  // the last lines of its body), one cut in eleven inside the bodies, whose
  // lines all read alike.
  const size_t blockEnds[] = {0, a.KeyPem().size(), a.KeyPem().size() + a.CertificatePem().size(),
                              whole.size()};
  const auto nearABlockEnd = [&](size_t size) {
    for (const size_t end : blockEnds) {
      if (size + 80 >= end && size <= end + 40) return true;
    }
    return false;
  };
  for (size_t size = 0; size <= whole.size(); ++size) {
    if (!nearABlockEnd(size) && size % 11 != 0) continue;
    SCOPED_TRACE("first " + std::to_string(size) + " bytes");
    Testing::WriteTextFile(file, whole.substr(0, size));
    std::unique_ptr<CertificateFolder> folder =
        OpenCertificateFolder(*MakeFileUri(Utf8ToUtf16(directory.Path() + "/")), false, true);
    ASSERT_TRUE(folder);
    std::unique_ptr<CertificateIterator> listing = folder->CreateCertificateIterator();
    ASSERT_TRUE(listing);
    for (int guard = 0; listing->Valid() && guard < 10; ++guard, listing->Next()) {
      CertificateObject* object = listing->Current();
      ASSERT_NE(object, nullptr);
      const std::string thumbprint = Utf16ToUtf8(ThumbprintText(*object));
      ASSERT_TRUE(thumbprint == a.ThumbprintHex() || thumbprint == b.ThumbprintHex()) << thumbprint;
      ++seen[thumbprint];
      if (object->HasPrivateKey()) {
        Bytes key;
        ASSERT_TRUE(object->GetPrivateKey()->CopyData(key));
        EXPECT_TRUE(thumbprint == a.ThumbprintHex() && key == aKey) << "a key that is not its own";
      }
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's queue is left empty";
    ERR_clear_error();
  }
  // The whole file lists both, so the cuts were read at all.
  EXPECT_GT(seen[a.ThumbprintHex()], 0u);
  EXPECT_GT(seen[b.ThumbprintHex()], 0u);
}

}  // namespace
}  // namespace Network
