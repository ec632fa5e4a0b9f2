/*
 * Checks the key blob's layout, the mapping between key types and OpenSSL's types, and the
 * decoding and copying of private keys. The blob tests fix the bytes that MakeKeyData produces,
 * and the decoding tests feed hand-written blobs of the same layout to DecodePrivateKey. Refusals
 * come in two kinds: an unknown type throws ErrorKeyType, while a blob that is too short or does
 * not parse gives null.
 */
#include <gtest/gtest.h>

#include "certificate_object_impl.h"
#include "common/error.h"
#include "network/ssl/certificate.h"
#include "network/ssl/error_codes.h"
#include "testing/thrown_code.h"
#include "testing/test_certificates.h"

namespace Network {
namespace {

TEST(KeyData, BlobIsTheLittleEndianTypeThenTheBytes) {
  const uint8_t der[] = {0x30, 0x02, 0xAB, 0xCD};
  // Four different bytes in the type, so any mix-up in their order shows.
  const std::unique_ptr<KeyData> key = MakeKeyData(der, sizeof der, 0x04030201);
  std::vector<uint8_t> blob;
  key->CopyDataTo(blob);
  EXPECT_EQ(blob, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x30, 0x02, 0xAB, 0xCD}));
  EXPECT_EQ(key->GetType(), 0x04030201u);
  std::vector<uint8_t> data;
  ASSERT_TRUE(key->CopyData(data));
  EXPECT_EQ(data, (std::vector<uint8_t>{0x30, 0x02, 0xAB, 0xCD}));
}

TEST(KeyData, AnEmptyBlobHasNoData) {
  const std::unique_ptr<KeyData> key = MakeKeyData(nullptr, 0, KeyTypeEc);
  // The 9 is there to show that a refused CopyData leaves the caller's vector alone.
  std::vector<uint8_t> data = {9};
  EXPECT_FALSE(key->CopyData(data));
  EXPECT_EQ(data, std::vector<uint8_t>{9});
  EXPECT_EQ(key->GetType(), 6u);
  std::vector<uint8_t> blob;
  key->CopyDataTo(blob);
  EXPECT_EQ(blob, (std::vector<uint8_t>{0x06, 0x00, 0x00, 0x00}));
}

TEST(KeyTypes, MapBetweenKeyTypesAndOpenSslTypes) {
  // OpenSSL's own numbers, as the hand-over record's peers know them.
  const struct {
    uint32_t KeyType;
    int Evp;
  } toEvp[] = {{1, 6}, {2, 6}, {3, 116}, {4, 116}, {5, 28}, {6, 408}};
  // Types 1 and 2 share one OpenSSL type, as do 3 and 4, so the way back is not an exact inverse:
  // it gives 1 and 3, and 2 and 4 never come out of it.
  for (const auto& c : toEvp) {
    EXPECT_EQ(KeyType2EVP(c.KeyType), c.Evp) << c.KeyType;
  }
  const struct {
    int Evp;
    uint32_t KeyType;
  } fromEvp[] = {{EVP_PKEY_RSA, 1}, {EVP_PKEY_DSA, 3}, {EVP_PKEY_DH, 5}, {EVP_PKEY_EC, 6}};
  for (const auto& c : fromEvp) {
    EXPECT_EQ(EVP2KeyType(c.Evp), c.KeyType) << c.Evp;
  }
}

TEST(KeyTypes, RefuseTypesTheTableDoesNotHave) {
  for (const uint32_t keyType : {0u, 7u, 8u, 0x100u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Testing::ThrownCode([&] { KeyType2EVP(keyType); }), ErrorKeyType) << keyType;
  }
  // Close relatives are refused too: RSA-PSS is not taken for RSA, nor DHX for DH.
  for (const int evp : {0, -1, int{EVP_PKEY_RSA_PSS}, int{EVP_PKEY_ED25519}, int{EVP_PKEY_X25519},
                        int{EVP_PKEY_DHX}}) {
    EXPECT_EQ(Testing::ThrownCode([&] { EVP2KeyType(evp); }), ErrorKeyType) << evp;
  }
}

TEST(DecodePrivateKey, ABlobShorterThanTheTypeDecodesToNothing) {
  for (size_t size = 0; size < 4; ++size) {
    // Exactly size bytes on the heap, so a read past them shows.
    const std::unique_ptr<uint8_t[]> blob(new uint8_t[size == 0 ? 1 : size]());
    if (size > 0) {
      // The low byte of a known type, so that the missing bytes are the reason for the null.
      blob[0] = 0x06;
    }
    EXPECT_EQ(DecodePrivateKey(blob.get(), size), nullptr) << size;
  }
  EXPECT_EQ(DecodePrivateKey(nullptr, 0), nullptr);
}

TEST(DecodePrivateKey, RefusesUnknownTypesAndBadBytes) {
  const uint8_t unknown[] = {0x07, 0x00, 0x00, 0x00, 0x30, 0x00};
  // The type decides first: 7 is not in the table, so this throws whatever bytes follow.
  EXPECT_EQ(Testing::ThrownCode([&] { DecodePrivateKey(unknown, sizeof unknown); }), ErrorKeyType);
  // A known type, but the DER sequence announces 3 bytes and only 2 follow.
  const uint8_t garbage[] = {0x06, 0x00, 0x00, 0x00, 0x30, 0x03, 0x02, 0x01};
  EXPECT_EQ(DecodePrivateKey(garbage, sizeof garbage), nullptr);
  const uint8_t typeOnly[] = {0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(DecodePrivateKey(typeOnly, sizeof typeOnly), nullptr);
}

TEST(CopyPrivateKey, GivesAnEqualIndependentKey) {
  for (const Testing::TestKeyKind kind : {Testing::TestKeyKind::Ec, Testing::TestKeyKind::Rsa}) {
    Testing::CertificateSpec spec;
    spec.Key = kind;
    const Testing::TestCertificate made = Testing::MakeCertificate(spec);
    const EvpPkeyPtr copy = CopyPrivateKey(made.Key.get());
    ASSERT_NE(copy, nullptr);
    // Another object with an equal key: returning the same pointer with one more reference would
    // fail here.
    EXPECT_NE(copy.get(), made.Key.get());
    EXPECT_EQ(EVP_PKEY_eq(copy.get(), made.Key.get()), 1);
  }
  EXPECT_EQ(CopyPrivateKey(nullptr), nullptr);
}

}  // namespace
}  // namespace Network
