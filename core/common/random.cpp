// Random bytes straight from getrandom(2): no descriptor to open or keep, and
// no pseudo-random fallback that could make secrets predictable.
#include "common/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "common/assert.h"
#include "common/random_testing.h"

namespace {

ssize_t KernelRandom(void* buffer, size_t count, unsigned int flags) {
  return getrandom(buffer, count, flags);
}

std::atomic<Common::Testing::RandomSource> Source{KernelRandom};

}  // namespace

bool GetRandomBytes(void* buffer, size_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  Common::Testing::RandomSource source = Source.load(std::memory_order_relaxed);
  size_t done = 0;
  while (done < count) {
    // Flags 0: the urandom pool, which blocks only until the kernel has
    // seeded it once after boot and never afterwards.
    ssize_t got = source(out + done, count - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A zero-byte answer would loop for ever; treat it as a failure too.
    ReportUnexpectedError(got < 0 ? errno : EIO, __FILE__, __LINE__, "getrandom");
    return false;
  }
  return true;
}

namespace Common::Testing {

void SetRandomSource(RandomSource source) {
  Source.store(source ? source : KernelRandom, std::memory_order_relaxed);
}

}  // namespace Common::Testing
