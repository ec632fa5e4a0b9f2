#pragma once

// One operating-system descriptor on its way from one owner to another (the
// hand-over of a socket to another process, a descriptor received through a
// pipe). The holder closes a descriptor that nobody took out.

#include <cstdint>
#include <memory>

#include "common/non_copyable.h"

namespace Network {

// The order of the virtual operations is part of the contract. Used by one
// thread at a time.
class SocketDescriptor : Common::NonCopyable {
 public:
  // Closes the descriptor unless it was released.
  virtual ~SocketDescriptor() = default;

  // True when a descriptor is held (not -1).
  virtual bool IsValid() = 0;
  // The descriptor, or -1; the holder keeps owning it.
  virtual int32_t Get() = 0;
  // The descriptor, or -1; the caller owns it and the holder keeps -1.
  virtual int32_t Release() = 0;
  // The descriptor sign-extended to a 64-bit handle.
  virtual int64_t Get64() = 0;

 protected:
  SocketDescriptor() = default;
};

}  // namespace Network

// A holder that owns descriptor (-1 for none). Throws std::bad_alloc, and
// then leaves the descriptor the caller's.
std::unique_ptr<Network::SocketDescriptor> CreateSocketDescriptor(int descriptor);
