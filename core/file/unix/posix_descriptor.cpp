// Closing the descriptors of POSIX files.
#include "unix/posix_descriptor.h"

#include "common/cancellation_disabled.h"
#include "linux_support.h"

PosixDescriptor::~PosixDescriptor() {
  if (Descriptor != -1) {
    // close is a cancellation point, and a destructor must not unwind.
    Common::Detail::CancellationDisabled noStopWhileClosing;
    DodovAzClose(Descriptor);
  }
}
