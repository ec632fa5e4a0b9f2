#include "common/mutex.h"

#include "common/assert.h"

namespace Common {

Mutex::~Mutex() { pthread_mutex_destroy(&Handle); }

void Mutex::Lock() { pthread_mutex_lock(&Handle); }

bool Mutex::TryLock() { return pthread_mutex_trylock(&Handle) == 0; }

void Mutex::Unlock() {
  // A recursive mutex refuses an unlock from a thread that does not own it
  // (EPERM), so the owner's lock stays in place.
  int ret = pthread_mutex_unlock(&Handle);
  TALVERN_ASSERT(ret == 0 && "Probably unlock from non-owner thread!");
}

}  // namespace Common
