#include "certificate_object_impl.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "network/ssl/error_codes.h"
#include "testing/test_certificates.h"

namespace Network {
namespace {

TEST(CertificateObject, AnswersFromTheCertificate) {
  Testing::CertificateSpec spec;
  spec.CommonName = "leaf";
  spec.SubjectEntries = {{"O", "Maker"}};
  const Testing::TestCertificate made = Testing::MakeCertificate(spec);
  CertificateObjectImpl object(made.CopyCertificate(), made.CopyKey(), nullptr, 0);
  EXPECT_EQ(object.GetName(), u"/CN=leaf/O=Maker");
  EXPECT_TRUE(object.IsSelfSigned());
  EXPECT_TRUE(object.HasPrivateKey());
  const std::string hex = made.ThumbprintHex();
  EXPECT_EQ(ThumbprintText(object), String(hex.begin(), hex.end()));
}

}  // namespace
}  // namespace Network
