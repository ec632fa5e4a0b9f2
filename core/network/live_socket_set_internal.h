#pragma once

// The live-socket set behind RegisterSocket and UnregisterSocket, and the
// wait that the library's unload makes on it; tests build sets of their own.

#include <cstddef>
#include <cstdint>
#include <set>

#include "common/event.h"
#include "common/mutex.h"

namespace Network {

class StreamSocket;

// How long the unload waits for the last socket to go.
inline constexpr uint32_t LiveSocketUnloadWaitMilliseconds = 5000;

class LiveSocketSet {
 public:
  LiveSocketSet() = default;
  LiveSocketSet(const LiveSocketSet&) = delete;
  LiveSocketSet& operator=(const LiveSocketSet&) = delete;

  // Throws std::bad_alloc when the set cannot grow; then nothing changed.
  void Register(const StreamSocket* socket);
  void Unregister(const StreamSocket* socket) noexcept;
  // True when the set is or becomes empty within milliseconds. The emptiness
  // is one signal of an auto-reset event, which a successful wait consumes,
  // so one waiter at a time (the unload) waits on a set.
  bool WaitUntilEmpty(uint32_t milliseconds);
  size_t Count();

 private:
  Common::Mutex Lock;
  std::set<const StreamSocket*> Sockets;  // guarded by Lock
  // Signalled whenever Sockets is empty, from the start: a library that never
  // made a socket unloads at once.
  Common::Event Empty{false, true};
};

// The process's set: built when the library is loaded, never freed.
LiveSocketSet& ProcessLiveSocketSet();

// What the unload does: waits for set to become empty, at most bound
// milliseconds, and asserts when a socket is still registered after that.
void WaitForLiveSocketsAtUnload(LiveSocketSet& set, uint32_t bound);

}  // namespace Network
