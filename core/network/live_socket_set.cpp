// The process-wide set of live sockets and the wait for it at unload.
#include "network/live_socket_set.h"

#include <mutex>
#include <new>

#include "common/assert.h"
#include "common/cancellation_disabled.h"
#include "live_socket_set_internal.h"

namespace Network {

void LiveSocketSet::Register(const StreamSocket* socket) {
  std::lock_guard guard(Lock);
  const bool wasEmpty = Sockets.empty();
  Sockets.insert(socket);
  if (wasEmpty) {
    Empty.Reset();
  }
}

void LiveSocketSet::Unregister(const StreamSocket* socket) noexcept {
  std::lock_guard guard(Lock);
  if (Sockets.erase(socket) != 0 && Sockets.empty()) {
    Empty.Set();
  }
}

bool LiveSocketSet::WaitUntilEmpty(uint32_t milliseconds) { return Empty.Wait(milliseconds); }

size_t LiveSocketSet::Count() {
  std::lock_guard guard(Lock);
  return Sockets.size();
}

LiveSocketSet& ProcessLiveSocketSet() {
  // Sockets may still be destroyed by threads that run while the process
  // exits, after every static object has gone: the set is never freed.
  static LiveSocketSet* const set = new LiveSocketSet;
  return *set;
}

void WaitForLiveSocketsAtUnload(LiveSocketSet& set, uint32_t bound) {
  bool everySocketDestroyed = false;
  try {
    everySocketDestroyed = set.WaitUntilEmpty(bound);
  } catch (const std::bad_alloc&) {
    // The wait could not register itself; what it would have waited for is
    // reported all the same.
    everySocketDestroyed = set.Count() == 0;
  }
  TALVERN_ASSERT(everySocketDestroyed);
}

void RegisterSocket(const StreamSocket* socket) { ProcessLiveSocketSet().Register(socket); }

void UnregisterSocket(const StreamSocket* socket) noexcept {
  ProcessLiveSocketSet().Unregister(socket);
}

namespace {

// Built when the library is loaded, before any socket can be, and destroyed
// when it unloads (or the process exits), when it waits for the last socket.
struct UnloadWait {
  UnloadWait() { ProcessLiveSocketSet(); }
  ~UnloadWait() {
    Common::Detail::CancellationDisabled noStopWhileWaiting;
    WaitForLiveSocketsAtUnload(ProcessLiveSocketSet(), LiveSocketUnloadWaitMilliseconds);
  }
};
const UnloadWait unloadWait;

}  // namespace

}  // namespace Network
