// A non-blocking TCP listening socket.
#include "network/listening_socket.h"

#include <sys/socket.h>

#include <cerrno>

#include "network/socket_utils.h"

namespace {
constexpr int ListenBacklog = 5;
}

int ListeningSocket::Accept() {
  // Close-on-exec as it is made, so no child started meanwhile inherits it.
  const int accepted = accept4(Descriptor, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted == -1) {
    return -1;
  }
  // OnAccept takes over the descriptor, and its answer, whatever it is, becomes the caller's.
  return OnAccept(accepted);
}

bool ListeningSocket::Listen(const SocketAddress& address, bool reuse) {
  // Refusing an open socket keeps its descriptor from being overwritten and leaked.
  if (Descriptor != -1 || address.Length == 0) {
    return false;
  }
  Descriptor = CreateSocket(address.GetFamily(), SOCK_STREAM, 0);
  if (Descriptor == -1) {
    return false;
  }
  if (reuse) {
    const int on = 1;
    // Has to come before bind, which is where the option is looked at.
    setsockopt(Descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (SetNonBlocking(Descriptor, true) && bind(Descriptor, address.Get(), address.Length) == 0 &&
      listen(Descriptor, ListenBacklog) == 0) {
    return true;
  }
  // Close may change errno, and callers read why bind or listen failed.
  const int failure = errno;
  Close();
  errno = failure;
  return false;
}
