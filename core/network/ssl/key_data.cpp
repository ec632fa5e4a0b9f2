/*
 * Keeps a private key's type and DER bytes together in one SecretBytes blob and hands out copies
 * of the whole or of the DER part. The type is written and read byte by byte, so the layout
 * doesn't depend on the machine's byte order.
 */
#include <cstring>

#include "network/ssl/certificate.h"
#include "secret_bytes.h"

namespace Network {
namespace {

constexpr size_t KeyTypeSize = 4;

// The blob: the key type in little-endian order, then the DER bytes.
class KeyDataImpl : public KeyData {
 public:
  KeyDataImpl(const uint8_t* der, size_t size, uint32_t keyType) : Blob(KeyTypeSize + size) {
    for (size_t i = 0; i < KeyTypeSize; ++i) {
      Blob.data()[i] = static_cast<uint8_t>(keyType >> (8 * i));
    }
    // A key without data may come with a null der, which memcpy must not be given even for 0
    // bytes.
    if (size != 0) {
      std::memcpy(Blob.data() + KeyTypeSize, der, size);
    }
  }

  bool CopyData(std::vector<uint8_t>& out) const override {
    // Only the type is there: out keeps its old content.
    if (Blob.size() <= KeyTypeSize) {
      return false;
    }
    out.assign(Blob.data() + KeyTypeSize, Blob.data() + Blob.size());
    return true;
  }

  uint32_t GetType() const override {
    uint32_t keyType = 0;
    for (size_t i = 0; i < KeyTypeSize; ++i) {
      // Widened before the shift, since a byte of 0x80 or more moved up by 24 would overflow int.
      keyType |= static_cast<uint32_t>(Blob.data()[i]) << (8 * i);
    }
    return keyType;
  }

  void CopyDataTo(std::vector<uint8_t>& out) const override {
    out.assign(Blob.data(), Blob.data() + Blob.size());
  }

 private:
  SecretBytes Blob;
};

}  // namespace

std::unique_ptr<KeyData> MakeKeyData(const uint8_t* der, size_t size, uint32_t keyType) {
  return std::make_unique<KeyDataImpl>(der, size, keyType);
}

}  // namespace Network
