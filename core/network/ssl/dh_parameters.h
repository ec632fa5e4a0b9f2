#pragma once

// The ephemeral Diffie-Hellman parameters of every TLS context that uses
// them: the 2048-bit group "ffdhe2048" (RFC 7919), made once per process.

#include "openssl_ptr.h"

namespace Network {

// A new reference to the process's parameters, made on the first call under
// a lock. Null when they cannot be made: the failure (0x30002 "Failed to
// generate the DH parameters." with OpenSSL's queue) is traced at level 4,
// and the next call tries again. Any thread; never throws.
EvpPkeyPtr DhParameters() noexcept;

}  // namespace Network
