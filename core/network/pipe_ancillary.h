#pragma once

// The ancillary part of the pipe protocol's object messages: the control
// buffer that carries one object, and the taking of the one expected object
// out of what a peer sent, closing every descriptor that is not handed out.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Network {

// A control buffer of a message, aligned for cmsghdr.
class AncillaryBuffer {
 public:
  // Room to send one object of objSize bytes.
  static AncillaryBuffer ForSending(size_t objSize);
  // Room to receive one object of objSize bytes and, beside it, the
  // credentials that the kernel adds to every message while SO_PASSCRED is
  // on (a listener's pipes have it on from the start): without that room the
  // credentials would crowd a descriptor out, and the kernel would drop it.
  static AncillaryBuffer ForReceiving(size_t objSize);

  void* Data() { return Words.data(); }
  size_t Size() const { return Bytes; }

 private:
  explicit AncillaryBuffer(size_t bytes);

  size_t Bytes;
  std::vector<uint64_t> Words;
};

// Fills buffer with the single ancillary message {SOL_SOCKET, ancillaryType,
// objSize bytes of objData} and points message at it.
void PutAncillaryObject(AncillaryBuffer& buffer, msghdr& message, int ancillaryType,
                        const void* objData, size_t objSize);

// Copies the object of ancillaryType and exactly objSize bytes out of the
// control data that recvmsg left in message. True only when it is the one
// object of the message: a truncated control buffer, a malformed message, a
// second object, descriptors where credentials were expected or more than
// one descriptor fail. Credentials beside another object are passed over.
// Every descriptor received that is not handed out in objData is closed,
// whatever the result.
bool TakeAncillaryObject(const msghdr& message, int ancillaryType, void* objData, size_t objSize);

}  // namespace Network
