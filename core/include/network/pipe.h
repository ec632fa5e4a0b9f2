#pragma once

// A connected unix-domain pipe: whole-buffer sends and receives, and objects
// (a descriptor, the sender's credentials) carried as ancillary data beside
// one data byte.
//
// A pipe is used by at most one sending and one receiving thread at a time;
// Interrupt and Shutdown may come from any thread. Every wait of a send or a
// receive can be woken by Interrupt or Shutdown, also a send that waits for
// room on a full socket. After an error or the end of the stream the pipe is
// broken and every later send fails. No operation throws but for
// std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/non_copyable.h"

namespace Network {

class SocketDescriptor;

// What an object of SendObject and ReceiveObject is.
enum class PipeObjectType : uint32_t {
  // A descriptor (4 bytes), acknowledged by the receiver with one byte.
  Descriptor = 1,
  // The sender's credentials (PipeCredentials), not acknowledged.
  Credentials = 2,
  // A descriptor of a socket hand-over, as Descriptor.
  HandOverDescriptor = 3,
};

// A process's identity as the kernel tells it; the layout of struct ucred.
struct PipeCredentials {
  int32_t Pid = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
};
static_assert(sizeof(PipeCredentials) == 12);

// The order of the virtual operations is part of the contract.
class Pipe : Common::NonCopyable {
 public:
  // Shuts the stream down for both directions and closes it.
  virtual ~Pipe() = default;

  // Sends all size bytes. False for no data, after Shutdown, when the stream
  // failed or when the send was interrupted; some bytes may then have gone.
  virtual bool Send(const void* data, size_t size) = 0;
  // Sends one object of type (objSize bytes at objData) with one data byte;
  // for a descriptor, waits for the receiver's acknowledgement. False after
  // Shutdown, on failure or interruption; a null or empty object, or an
  // unknown type, asserts and gives false.
  virtual bool SendObject(PipeObjectType type, const void* objData, size_t objSize) = 0;
  // Receives exactly size bytes: size when all arrived, else 0 (the end of
  // the stream, a failure or an interruption; bytes that came are dropped).
  virtual size_t Receive(void* buffer, size_t size) = 0;
  // Receives one object of type into objSize bytes at objData. A received
  // descriptor is close-on-exec and the caller's. False when no object of
  // exactly that type and size came with the data byte; every descriptor
  // that came with it and is not handed out (more than one, or any where
  // credentials were expected) is closed. A descriptor is acknowledged before
  // the object is examined, unless the pipe has been shut down.
  virtual bool ReceiveObject(PipeObjectType type, void* objData, size_t objSize) = 0;
  // Wakes a send and a receive that wait now, or the next of each to wait,
  // once; they fail. Returns true.
  virtual bool Interrupt() = 0;
  // No more sends or objects: the peer sees the end of the stream. Wakes
  // both directions once. Receives stay possible. Later calls do nothing.
  virtual void Shutdown() = 0;
  // Moves the descriptor into descriptor (whatever it held is released);
  // the pipe is left without one and every later operation fails. out is
  // not touched.
  virtual void Detach(std::vector<uint8_t>& out, std::unique_ptr<SocketDescriptor>& descriptor) = 0;
  // The peer's credentials as the kernel recorded them when the connection
  // was made (not what the peer claims). False when the pipe has no
  // descriptor or the kernel cannot tell.
  virtual bool GetPeerCredentials(PipeCredentials& credentials) = 0;

 protected:
  Pipe() = default;
};

}  // namespace Network

// A pipe over a connected unix-domain stream descriptor (one received by a
// socket hand-over), which the pipe takes over and makes non-blocking.
// Throws Common::Error ErrorSocketStopperCreate when the pipe's stoppers
// cannot be made, or std::bad_alloc; the descriptor then stays the caller's.
std::unique_ptr<Network::Pipe> CreatePipeFromDescriptor(int descriptor);
