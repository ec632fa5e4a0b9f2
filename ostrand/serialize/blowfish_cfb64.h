#pragma once

// Blowfish in 64-bit cipher feedback mode, one pass over a whole buffer.

#include <cstdint>
#include <span>

#include "serialize/byte_buffers.h"

namespace Serialization {

enum class CipherDirection { Encrypt, Decrypt };

// Builds a fresh key schedule from the key bytes (1 to 72 of them), starts at
// byte 0 of a fresh copy of the initialisation vector and runs the cipher
// over all the data in one call. The result has exactly the data's length;
// the same arguments always give the same bytes. The key schedule is wiped
// before returning. Throws only std::bad_alloc.
ByteVector BlowfishCfb64(std::span<const uint8_t> key,
                         std::span<const uint8_t, 8> initialisationVector,
                         std::span<const uint8_t> data, CipherDirection direction);

}  // namespace Serialization
