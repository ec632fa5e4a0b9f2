// Helpers over socket descriptors.
#include "network/socket_utils.h"

#include <fcntl.h>
#include <sys/socket.h>

#include "linux_support.h"

bool InitNetwork() {
  DodovAz::NetDHCPInit(true, true);
  return true;
}

int CreateSocket(int family, int type, int protocol) {
  InitNetwork();
  // Marked close-on-exec as it is made, so no child started meanwhile
  // inherits it.
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

int SetCloseOnExec(int descriptor) {
  if (descriptor != -1) {
    fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  }
  return descriptor;
}

bool SetNonBlocking(int descriptor, bool on) {
  if (descriptor == -1) {
    return false;
  }
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1) {
    return false;
  }
  if (((flags & O_NONBLOCK) != 0) == on) {
    return true;
  }
  return fcntl(descriptor, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}
