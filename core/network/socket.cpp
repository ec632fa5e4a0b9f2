// The owner of one socket descriptor.
#include "network/socket.h"

#include "common/cancellation_disabled.h"
#include "common/safe_close.h"

Socket::~Socket() {
  // close is a cancellation point, and a destructor must not unwind.
  Common::Detail::CancellationDisabled noStopWhileClosing;
  Socket::Close();
}

void Socket::Close() {
  if (Descriptor != -1) {
    SafeClose(Descriptor);
    Descriptor = -1;
  }
}
