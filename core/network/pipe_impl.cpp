// Unix-domain pipes over a connected stream descriptor.
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>

#include "common/assert.h"
#include "common/cancellation_disabled.h"
#include "common/safe_close.h"
#include "counted_receive.h"
#include "network/pipe.h"
#include "network/socket_descriptor.h"
#include "network/socket_stopper.h"
#include "network/socket_utils.h"
#include "pipe_ancillary.h"

namespace Network {
namespace {

constexpr uint8_t DataByte = 0;
constexpr uint8_t AcknowledgementByte = 0;

bool IsRetry(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

bool IsDescriptorObject(PipeObjectType type) {
  return type == PipeObjectType::Descriptor || type == PipeObjectType::HandOverDescriptor;
}

// The ancillary type of an object type; 0 for an unknown one.
int AncillaryTypeOf(PipeObjectType type) {
  switch (type) {
    case PipeObjectType::Descriptor:
    case PipeObjectType::HandOverDescriptor:
      return SCM_RIGHTS;
    case PipeObjectType::Credentials:
      return SCM_CREDENTIALS;
  }
  return 0;
}

// Checks the arguments of SendObject and ReceiveObject; the ancillary type,
// or 0 when they are refused.
int CheckObject(PipeObjectType type, const void* objData, size_t objSize) {
  if (objData == nullptr || objSize == 0) {
    TALVERN_ASSERT(objData && objSize);
    return 0;
  }
  const int ancillaryType = AncillaryTypeOf(type);
  if (ancillaryType == 0) {
    TALVERN_ASSERT(!"Invalid object type.");
  }
  return ancillaryType;
}

// The descriptor is non-blocking and every wait is a poll on it beside the
// stoppers' self-pipes, so Interrupt and Shutdown wake a send on a full
// socket as well as a receive. The poll is entered only when the system call
// would block: a ready socket costs one call per send or receive, and a stop
// request is taken by the next wait.
class PipeImpl final : public Pipe, public Detail::CountedReceive {
 public:
  // The stoppers come first: when they cannot be made the descriptor stays
  // the caller's.
  explicit PipeImpl(int descriptor) {
    Descriptor = descriptor;
    SetNonBlocking(Descriptor, true);
  }

  ~PipeImpl() override {
    Common::Detail::CancellationDisabled noStopWhileClosing;
    if (Descriptor != -1) {
      shutdown(Descriptor, SHUT_RDWR);
      SafeClose(Descriptor);
    }
    // The stoppers close as the members go.
  }

  bool Send(const void* data, size_t size) override;
  bool SendObject(PipeObjectType type, const void* objData, size_t objSize) override;
  size_t Receive(void* buffer, size_t size) override;
  size_t ReceiveCounted(void* buffer, size_t size) override;
  bool ReceiveObject(PipeObjectType type, void* objData, size_t objSize) override;

  bool Interrupt() override { return Stoppers.Stop(); }

  // The peer sees the end of the stream, as after any stream's last send;
  // its sends still reach us.
  void Shutdown() override {
    if (!Closed.exchange(true, std::memory_order_acq_rel)) {
      if (Descriptor != -1) {
        shutdown(Descriptor, SHUT_WR);
      }
      Stoppers.Stop();
    }
  }

  void Detach(std::vector<uint8_t>&, std::unique_ptr<SocketDescriptor>& descriptor) override {
    descriptor = CreateSocketDescriptor(Descriptor);
    Descriptor = -1;
  }

  bool GetPeerCredentials(PipeCredentials& credentials) override {
    if (Descriptor == -1) {
      return false;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(Descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof peer) {
      return false;
    }
    credentials.Pid = peer.pid;
    credentials.Uid = peer.uid;
    credentials.Gid = peer.gid;
    return true;
  }

 private:
  bool IsClosed() const { return Closed.load(std::memory_order_acquire); }
  // Sends fail for good once the stream failed or ended; the stoppers'
  // break wakes whoever waits, and this flag stops a send that would not
  // wait at all.
  bool CannotSend() const {
    return IsClosed() || Broken.load(std::memory_order_acquire) || Descriptor == -1;
  }
  void Break() {
    Broken.store(true, std::memory_order_release);
    Stoppers.Break();
  }

  SocketStopperPair Stoppers;
  std::atomic<bool> Closed{false};
  std::atomic<bool> Broken{false};
  int Descriptor = -1;
};

bool PipeImpl::Send(const void* data, size_t size) {
  if (data == nullptr || size == 0 || CannotSend()) {
    return false;
  }
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = send(Descriptor, next, size, MSG_NOSIGNAL);
    if (sent > 0) {
      next += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && IsRetry(errno)) {
      if (!Stoppers.WaitReady(Descriptor, SocketStopper::WRITE)) {
        return false;
      }
      continue;
    }
    Break();
    return false;
  }
  return true;
}

size_t PipeImpl::Receive(void* buffer, size_t size) {
  // A message comes whole or not at all: bytes of a cut-short one are of no use.
  const size_t placed = ReceiveCounted(buffer, size);
  return placed == size ? size : 0;
}

size_t PipeImpl::ReceiveCounted(void* buffer, size_t size) {
  if (buffer == nullptr || size == 0 || Descriptor == -1) {
    return 0;
  }
  char* next = static_cast<char*>(buffer);
  size_t left = size;
  while (left > 0) {
    const ssize_t received = recv(Descriptor, next, left, 0);
    if (received > 0) {
      next += received;
      left -= static_cast<size_t>(received);
      continue;
    }
    if (received < 0 && IsRetry(errno)) {
      if (!Stoppers.WaitReady(Descriptor, SocketStopper::READ)) {
        break;
      }
      continue;
    }
    Break();
    break;
  }
  return size - left;
}

bool PipeImpl::SendObject(PipeObjectType type, const void* objData, size_t objSize) {
  const int ancillaryType = CheckObject(type, objData, objSize);
  if (ancillaryType == 0 || CannotSend()) {
    return false;
  }
  uint8_t dataByte = DataByte;
  iovec entry{&dataByte, 1};
  msghdr message{};
  message.msg_iov = &entry;
  message.msg_iovlen = 1;
  AncillaryBuffer control = AncillaryBuffer::ForSending(objSize);
  PutAncillaryObject(control, message, ancillaryType, objData, objSize);
  for (;;) {
    if (!Stoppers.WaitReady(Descriptor, SocketStopper::WRITE)) {
      return false;
    }
    const ssize_t sent = sendmsg(Descriptor, &message, MSG_NOSIGNAL);
    if (sent > 0) {
      if (!IsDescriptorObject(type)) {
        return true;
      }
      uint8_t acknowledgement;
      return Receive(&acknowledgement, 1) == 1;
    }
    if (sent < 0 && IsRetry(errno)) {
      continue;
    }
    Break();
    return false;
  }
}

bool PipeImpl::ReceiveObject(PipeObjectType type, void* objData, size_t objSize) {
  const int ancillaryType = CheckObject(type, objData, objSize);
  if (ancillaryType == 0 || Descriptor == -1) {
    return false;
  }
  if (type == PipeObjectType::Credentials) {
    // A listener's pipes have it on from the start; a handed-over pipe gets
    // it here. It stays on: switched off, a later credentials message could
    // be sent before it is on again and arrive without credentials.
    const int on = 1;
    setsockopt(Descriptor, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  }
  uint8_t dataByte = 0;
  iovec entry{&dataByte, 1};
  AncillaryBuffer control = AncillaryBuffer::ForReceiving(objSize);
  for (;;) {
    if (!Stoppers.WaitReady(Descriptor, SocketStopper::READ)) {
      return false;
    }
    // The receive may install descriptors that only the code after it hands
    // out or closes: a stop from here on would leak them. Neither the
    // receive nor the acknowledgement waits, as the descriptor is
    // non-blocking.
    Common::Detail::CancellationDisabled noStopWhileHoldingDescriptors;
    msghdr message{};
    message.msg_iov = &entry;
    message.msg_iovlen = 1;
    message.msg_control = control.Data();
    message.msg_controllen = control.Size();
    const ssize_t received = recvmsg(Descriptor, &message, MSG_CMSG_CLOEXEC);
    if (received > 0) {
      if (IsDescriptorObject(type) && !IsClosed()) {
        // The sender waits for this before anything else; its result does
        // not change what was received.
        send(Descriptor, &AcknowledgementByte, 1, MSG_NOSIGNAL);
      }
      // One data byte came (the buffer holds no more); what came beside it
      // decides.
      return TakeAncillaryObject(message, ancillaryType, objData, objSize);
    }
    if (received < 0 && IsRetry(errno)) {
      continue;
    }
    Break();
    return false;
  }
}

}  // namespace
}  // namespace Network

std::unique_ptr<Network::Pipe> CreatePipeFromDescriptor(int descriptor) {
  return std::make_unique<Network::PipeImpl>(descriptor);
}
