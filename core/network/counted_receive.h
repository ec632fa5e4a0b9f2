#pragma once

// The receive that a stream over a pipe needs: a pipe's own Receive delivers
// its whole buffer or nothing, which is right for the pipe's messages but
// would drop the bytes of a stream receive that an interruption cut short.
// The pipes of this library offer this second receive beside their
// interface; a stream finds it by a cast and falls back to the whole-buffer
// receive for any other pipe.

#include <cstddef>

namespace Network::Detail {

class CountedReceive {
 public:
  // Receives up to size bytes into buffer and returns how many were placed:
  // size when all arrived, fewer when the stream ended, failed or the receive
  // was interrupted first. Never drops a byte it took from the stream.
  virtual size_t ReceiveCounted(void* buffer, size_t size) = 0;

 protected:
  ~CountedReceive() = default;
};

}  // namespace Network::Detail
