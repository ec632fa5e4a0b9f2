/*
 * Checks the two certificate iterators, one over bare X509 copies and one over finished
 * certificate objects, with certificates generated inside each test. Both are held to one
 * contract: Valid and Current describe the present position, Next moves on, and past the end Valid
 * stays false and Current stays null even if Next is called again. Thumbprints show which
 * certificate is current, while pointer comparisons show whether the same object is handed out.
 */
#include <gtest/gtest.h>

#include "certificate_object_impl.h"
#include "testing/test_certificates.h"

namespace Network {
namespace {

std::vector<uint8_t> ThumbprintOf(const CertificateObject& object) {
  std::vector<uint8_t> thumbprint;
  object.GetThumbprint(thumbprint);
  return thumbprint;
}

TEST(X509ChainOfTrust, CurrentIsTheSameObjectUntilNext) {
  const Testing::TestCertificate first = Testing::MakeCertificate({});
  Testing::CertificateSpec secondSpec;
  // A name of its own lets GetName tell this certificate from the default one after the first
  // Next.
  secondSpec.CommonName = "second";
  const Testing::TestCertificate second = Testing::MakeCertificate(secondSpec);
  std::vector<X509Ptr> copies;
  copies.push_back(first.CopyCertificate());
  copies.push_back(second.CopyCertificate());
  X509ChainOfTrust chain(std::move(copies));

  ASSERT_TRUE(chain.Valid());
  CertificateObject* current = chain.Current();
  ASSERT_NE(current, nullptr);
  // The object is built on the first Current call and kept until Next, so later calls, also
  // through the const overload, must give the same pointer.
  EXPECT_EQ(chain.Current(), current);
  EXPECT_EQ(std::as_const(chain).Current(), current);
  EXPECT_EQ(ThumbprintOf(*current), first.Thumbprint());
  // Shown without key, location or error.
  EXPECT_FALSE(current->HasPrivateKey());
  EXPECT_TRUE(current->IsVerified());
  EXPECT_FALSE(current->GetChain()->Valid());
  // Over a further copy, not the certificate the chain holds.
  auto* impl = dynamic_cast<CertificateObjectImpl*>(current);
  ASSERT_NE(impl, nullptr);
  EXPECT_NE(impl->Certificate(), first.Certificate.get());

  // Next destroys the object behind current, so from here on the test asks the chain again instead
  // of using the old pointer.
  chain.Next();
  ASSERT_TRUE(chain.Valid());
  ASSERT_NE(chain.Current(), nullptr);
  EXPECT_EQ(ThumbprintOf(*chain.Current()), second.Thumbprint());
  EXPECT_EQ(chain.Current()->GetName(), u"/CN=second");

  chain.Next();
  EXPECT_FALSE(chain.Valid());
  EXPECT_EQ(chain.Current(), nullptr);
  // Stepping once more at the end must leave the position where it is.
  chain.Next();
  EXPECT_FALSE(chain.Valid());
  EXPECT_EQ(chain.Current(), nullptr);
}

TEST(X509ChainOfTrust, AnEmptyChainIsNeverValid) {
  X509ChainOfTrust chain({});
  EXPECT_FALSE(chain.Valid());
  EXPECT_EQ(chain.Current(), nullptr);
  chain.Next();
  EXPECT_FALSE(chain.Valid());
}

TEST(CertIteratorImpl, WalksItsObjectsInOrder) {
  const Testing::TestCertificate first = Testing::MakeCertificate({});
  const Testing::TestCertificate second = Testing::MakeCertificate({});
  std::vector<std::unique_ptr<CertificateObjectImpl>> objects;
  objects.push_back(std::make_unique<CertificateObjectImpl>(first.CopyCertificate(), nullptr,
                                                            nullptr, 0));
  objects.push_back(std::make_unique<CertificateObjectImpl>(second.CopyCertificate(),
                                                            second.CopyKey(), nullptr, 0));
  // Taken before the list is moved away. The objects live on the heap, so moving the vector does
  // not change their addresses.
  const CertificateObject* secondObject = objects[1].get();
  CertIteratorImpl iterator(std::move(objects));

  ASSERT_TRUE(iterator.Valid());
  EXPECT_EQ(ThumbprintOf(*iterator.Current()), first.Thumbprint());
  iterator.Next();
  ASSERT_TRUE(iterator.Valid());
  EXPECT_EQ(iterator.Current(), secondObject);
  EXPECT_EQ(std::as_const(iterator).Current(), secondObject);
  // The key is still there because this iterator hands out the given objects themselves, not
  // keyless copies as X509ChainOfTrust does.
  EXPECT_TRUE(iterator.Current()->HasPrivateKey());
  iterator.Next();
  EXPECT_FALSE(iterator.Valid());
  EXPECT_EQ(iterator.Current(), nullptr);
  iterator.Next();
  EXPECT_FALSE(iterator.Valid());
  EXPECT_EQ(iterator.Current(), nullptr);
}

TEST(CertIteratorImpl, AnEmptyListIsNeverValid) {
  CertIteratorImpl iterator({});
  EXPECT_FALSE(iterator.Valid());
  EXPECT_EQ(iterator.Current(), nullptr);
  EXPECT_EQ(std::as_const(iterator).Current(), nullptr);
  iterator.Next();
  EXPECT_FALSE(iterator.Valid());
  EXPECT_EQ(iterator.Current(), nullptr);
}

}  // namespace
}  // namespace Network
