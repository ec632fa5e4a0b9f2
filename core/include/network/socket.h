#pragma once

// The owner of one operating-system socket descriptor.
//
// A Socket closes its descriptor when it goes (or on Close) with the checked
// close. It is used by one thread at a time.

#include "common/non_copyable.h"

// The order of the virtual operations is part of the contract.
class Socket : Common::NonCopyable {
 public:
  virtual ~Socket();

  // Closes the descriptor when there is one and leaves -1 behind.
  virtual void Close();
  // Accepts one connection on a listening socket (see ListeningSocket); a
  // socket that does not listen answers -1 and does nothing.
  virtual int Accept() = 0;

  // The descriptor, -1 when none. Borrowed: the socket keeps owning it.
  int GetDescriptor() const { return Descriptor; }

 protected:
  Socket() = default;

  int Descriptor = -1;
};
