#pragma once

// Bytes that held a private key. They are wiped before their memory goes
// back, so a freed heap block never keeps key material; the size is fixed
// when they are made, so no reallocation leaves a copy behind.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Network {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : Bytes(size) {}
  SecretBytes(const uint8_t* data, size_t size) : Bytes(data, data + size) {}
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    Wipe();
    Bytes = std::move(other.Bytes);
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }

  uint8_t* data() { return Bytes.data(); }
  const uint8_t* data() const { return Bytes.data(); }
  size_t size() const { return Bytes.size(); }
  bool empty() const { return Bytes.empty(); }

 private:
  void Wipe() noexcept {
    if (!Bytes.empty()) {
      OPENSSL_cleanse(Bytes.data(), Bytes.size());
    }
  }

  std::vector<uint8_t> Bytes;
};

// A growable buffer for bytes that may hold a key or a session, such as a
// whole hand-over record: wiped when it goes, whatever it holds by then.
class WipedBytes {
 public:
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
  std::vector<uint8_t> Bytes;
};

}  // namespace Network
