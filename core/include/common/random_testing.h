#pragma once

// Test seam of the random bytes.

#include <sys/types.h>
#include <cstddef>

#include "common/random.h"

namespace Common::Testing {
// Replaces the kernel call behind GetRandomBytes, with getrandom(2)'s
// signature and errno convention; null restores the kernel call. Set it only
// while no other thread draws random bytes. For tests only.
using RandomSource = ssize_t (*)(void* buffer, size_t count, unsigned int flags);
void SetRandomSource(RandomSource source);
}  // namespace Common::Testing
