/*
 * Wraps a process-private POSIX semaphore and turns each checked failure into a Common::Error that
 * carries the errno as its reason.
 */
#include "common/semaphore.h"

#include <cerrno>

#include "common/error.h"

namespace Common {

namespace {

// Called with the errno of the failure still set.
[[noreturn]] void ThrowPosixFailure(uint32_t code, ErrorLocation location) {
  // Read before anything else, because building the Error may itself change errno.
  const int failure = errno;
  Error error(code, location);
  AddPosixError(error, failure);
  throw error;
}

}  // namespace

Semaphore::Semaphore(uint32_t initialCount) {
  if (sem_init(&Handle, 0, initialCount) != 0) {
    ThrowPosixFailure(ErrorSemaphoreCreate, TALVERN_LOCATION);
  }
}

Semaphore::~Semaphore() { sem_destroy(&Handle); }

void Semaphore::Signal() {
  if (sem_post(&Handle) != 0) {
    ThrowPosixFailure(ErrorSemaphoreSignal, TALVERN_LOCATION);
  }
}

void Semaphore::Signal(uint32_t count) {
  // Posts one at a time, so a failure partway throws with the earlier posts still counted.
  for (uint32_t i = 0; i < count; ++i) {
    if (sem_post(&Handle) != 0) {
      ThrowPosixFailure(ErrorSemaphoreSignal, TALVERN_LOCATION);
    }
  }
}

void Semaphore::Wait() {
  while (sem_wait(&Handle) != 0) {
    if (errno != EINTR) {
      ThrowPosixFailure(ErrorSemaphoreWait, TALVERN_LOCATION);
    }
  }
}

}  // namespace Common
