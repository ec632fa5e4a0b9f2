// The low-level Blowfish functions are deprecated in OpenSSL 3, yet they
// need no provider loaded. Only their deprecation warnings are silenced, and
// only in this file.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "blowfish_cfb64.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "common/assert.h"

namespace Serialization {

namespace {

// The schedule holds key material: it is wiped however the scope ends.
class KeySchedule {
 public:
  explicit KeySchedule(std::span<const uint8_t> key) {
    BF_set_key(&Schedule, static_cast<int>(key.size()), key.data());
  }
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;
  ~KeySchedule() { OPENSSL_cleanse(&Schedule, sizeof Schedule); }

  const BF_KEY* Get() const { return &Schedule; }

 private:
  BF_KEY Schedule;
};

}  // namespace

ByteVector BlowfishCfb64(std::span<const uint8_t> key,
                         std::span<const uint8_t, 8> initialisationVector,
                         std::span<const uint8_t> data, CipherDirection direction) {
  // BF_set_key would silently ignore key bytes beyond these.
  constexpr size_t MaxKeyBytes = (BF_ROUNDS + 2) * 4;
  TALVERN_ASSERT(!key.empty() && key.size() <= MaxKeyBytes);
  if (data.empty()) {
    return {};
  }
  ByteVector result(data.size());
  const KeySchedule schedule(key);
  // The cipher advances the vector and the position within it; each call
  // starts from the configured vector again, so equal inputs give equal
  // outputs.
  std::array<uint8_t, 8> vector;
  std::copy(initialisationVector.begin(), initialisationVector.end(), vector.begin());
  int position = 0;
  BF_cfb64_encrypt(data.data(), result.data(), static_cast<long>(data.size()), schedule.Get(),
                   vector.data(), &position,
                   direction == CipherDirection::Encrypt ? BF_ENCRYPT : BF_DECRYPT);
  return result;
}

}  // namespace Serialization
