#pragma once

// The keep-alive partner of sessions: a session registers itself when it
// starts and unregisters when it closes or disconnects, and the checker probes
// it meanwhile (the dead-session aborter is the one implementation).

#include <cstdint>
#include <memory>

#include "common/non_copyable.h"

namespace Network {

class Session;

// The order of the virtual operations is part of the contract.
class SessionChecker : Common::NonCopyable {
 public:
  // Probes session every period milliseconds under key (the session's
  // address); registering a key again replaces its entry. Ignored for a key
  // or a period of 0. Called with the session's thread mutex held, so it must
  // not call back into the session.
  virtual void Register(uint64_t key, std::weak_ptr<Session> session, uint32_t period) = 0;
  // Forgets key. Called without session locks, possibly while the checker
  // is closing that very session on its own thread.
  virtual void Unregister(uint64_t key) = 0;
  virtual ~SessionChecker() = default;

 protected:
  SessionChecker() = default;
};

}  // namespace Network
