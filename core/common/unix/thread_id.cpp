#include "common/thread_id.h"

#include <pthread.h>

#include <type_traits>

namespace Common {

// On this platform pthread_t is an integer (the address of the thread's
// control block), so it widens to 64 bits without loss and is never 0 for a
// live thread.
static_assert(std::is_integral_v<pthread_t> && sizeof(pthread_t) <= sizeof(uint64_t));

uint64_t GetCurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

}  // namespace Common
