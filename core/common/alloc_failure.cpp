#include "alloc_failure.h"
#include "common/alloc_failure_testing.h"

#include <atomic>
#include <mutex>

namespace {

// Armed is the only thing read on the fast path; the counters are changed
// under the mutex so that concurrent allocations consume them one at a time.
std::atomic<bool> Armed{false};
std::mutex CounterMutex;
int SkipCount = 0;
int FailCount = 0;

}  // namespace

namespace Common::Testing {

void FailAllocations(int skip, int count) {
  std::lock_guard lock(CounterMutex);
  SkipCount = skip;
  FailCount = count;
  Armed.store(count > 0, std::memory_order_release);
}

void StopFailingAllocations() { FailAllocations(0, 0); }

}  // namespace Common::Testing

namespace Common::Detail {

bool InjectedAllocationFailure() noexcept {
  if (!Armed.load(std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard lock(CounterMutex);
  if (FailCount <= 0) {
    return false;
  }
  if (SkipCount > 0) {
    --SkipCount;
    return false;
  }
  if (--FailCount == 0) {
    Armed.store(false, std::memory_order_release);
  }
  return true;
}

}  // namespace Common::Detail
