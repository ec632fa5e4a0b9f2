#pragma once

// A non-blocking TCP listening socket whose owner polls Accept and receives
// each accepted connection in OnAccept. Used by one thread at a time.

#include "network/socket.h"
#include "network/socket_address.h"

class ListeningSocket : public Socket {
 public:
  // Accepts one pending connection, marked close-on-exec, and answers what
  // OnAccept answers for it. Answers -1 at once, without calling OnAccept,
  // when no connection is pending or accepting failed (errno tells which).
  int Accept() override;

  // Receives each accepted descriptor, which it then owns.
  virtual int OnAccept(int descriptor) = 0;

  // Creates the socket for the address's family, with SO_REUSEADDR when
  // reuse is set, non-blocking, bound to the address and listening with a
  // backlog of 5. False, without touching anything, when the socket already
  // has a descriptor or the address is empty; false, with the socket closed
  // again, when any step fails (errno tells why).
  bool Listen(const SocketAddress& address, bool reuse);

 protected:
  ListeningSocket() = default;
};
