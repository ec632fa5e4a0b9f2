#pragma once

// Holds cancellation of the calling thread disabled for a scope.
//
// Own threads are stopped by deferred cancellation (thread.h): a Terminate
// unwinds the thread at its next cancellation point. Code that must run to its
// end once started (a report, a trace dispatch that callers call from noexcept
// code, bookkeeping that a wait leaves behind) holds one of these: a Terminate
// that comes meanwhile stays pending and takes effect at the thread's first
// cancellation point after the scope. The state found is restored, so scopes
// nest. A thread that ends itself (pthread_exit) unwinds all the same.

#include <pthread.h>

namespace Common::Detail {

class CancellationDisabled {
 public:
  CancellationDisabled() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &Previous); }
  // Restoring is no cancellation point, so a destructor that runs during an
  // unwinding never starts a second one.
  ~CancellationDisabled() { pthread_setcancelstate(Previous, nullptr); }
  CancellationDisabled(const CancellationDisabled&) = delete;
  CancellationDisabled& operator=(const CancellationDisabled&) = delete;

 private:
  int Previous = PTHREAD_CANCEL_ENABLE;
};

}  // namespace Common::Detail
