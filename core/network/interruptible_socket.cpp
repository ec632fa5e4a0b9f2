// TCP streams whose waits another thread can break.
#include "network/interruptible_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "common/cancellation_disabled.h"
#include "common/trace.h"
#include "network/error_codes.h"
#include "network/live_socket_set.h"
#include "network/socket.h"
#include "network/socket_descriptor.h"
#include "network/socket_stopper.h"
#include "network/socket_utils.h"

namespace Network {
namespace {

constexpr uint8_t TcpStateTag = static_cast<uint8_t>(SocketType::Tcp);

// Socket comes first: it owns the descriptor and closes it after the
// stoppers are gone.
class InterruptibleSocketImpl final : public Socket, public InterruptibleSocket {
 public:
  explicit InterruptibleSocketImpl(int descriptor) {
    // Registered before it takes the descriptor: nothing after this throws,
    // so a failed construction leaves the descriptor the caller's.
    RegisterSocket(this);
    Descriptor = descriptor;
    InitNetwork();
    SetNoDelay(true);
    SetNonBlocking(Descriptor, true);
  }

  ~InterruptibleSocketImpl() override {
    Common::Detail::CancellationDisabled noStopWhileClosing;
    Stoppers.Stop();
    UnregisterSocket(this);
    // The stoppers close as members go, then Socket closes the descriptor.
  }

  int Accept() override { return -1; }

  bool SetNoDelay(bool on) override {
    if (Descriptor == -1) {
      return false;
    }
    const int value = on ? 1 : 0;
    return setsockopt(Descriptor, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
  }

  bool SetKeepAlive() override {
    const int on = 1;
    return setsockopt(Descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
  }

  bool Send(const void* data1, size_t size1, const void* data2, size_t size2, const void* data3,
            size_t size3) override;
  size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2, bool partial) override;

  bool Interrupt() override { return Stoppers.Stop(); }

  void ShutdownSend() override {
    if (Descriptor != -1) {
      shutdown(Descriptor, SHUT_WR);
    }
  }

  void Serialize(std::vector<uint8_t>& out, std::unique_ptr<SocketDescriptor>& descriptor) override {
    out.assign(1, TcpStateTag);
    descriptor = CreateSocketDescriptor(Descriptor);
    Descriptor = -1;
  }

  Socket* GetImplementation() override { return this; }
  SocketType GetType() override { return SocketType::Tcp; }

 private:
  // After a send or receive that failed with errno: true when the call is to
  // be made again (interrupted by a signal, or the socket became ready);
  // false when the operation ends (the wait was stopped, the pair is broken,
  // or the socket failed, which breaks the pair and traces failure).
  bool RetryAfterFailure(SocketStopper::Mode mode, const char* failure);

  SocketStopperPair Stoppers;
};

bool InterruptibleSocketImpl::Send(const void* data1, size_t size1, const void* data2,
                                   size_t size2, const void* data3, size_t size3) {
  if (Descriptor == -1) {
    return false;
  }
  size_t left = size1 + size2 + size3;
  if (left == 0) {
    return true;
  }
  // All three entries go out in one call, also those of size 0, so that the
  // pieces of a packet are never copied together.
  iovec entries[3] = {{const_cast<void*>(data1), size1},
                      {const_cast<void*>(data2), size2},
                      {const_cast<void*>(data3), size3}};
  msghdr message{};
  message.msg_iov = entries;
  message.msg_iovlen = 3;
  for (;;) {
    const ssize_t sent = sendmsg(Descriptor, &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      size_t covered = static_cast<size_t>(sent);
      if (covered == left) {
        return true;
      }
      left -= covered;
      while (covered >= message.msg_iov->iov_len) {
        covered -= message.msg_iov->iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      }
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + covered;
      message.msg_iov->iov_len -= covered;
      continue;
    }
    if (!RetryAfterFailure(SocketStopper::WRITE, "send() failed.")) {
      return false;
    }
  }
}

size_t InterruptibleSocketImpl::Receive(void* buffer1, size_t size1, void* buffer2, size_t size2,
                                        bool partial) {
  if (Descriptor == -1 || size1 + size2 == 0) {
    return 0;
  }
  size_t placed = 0;
  for (;;) {
    ssize_t received;
    if (size2 == 0) {
      received = recv(Descriptor, static_cast<char*>(buffer1) + placed, size1 - placed, 0);
    } else if (placed < size1) {
      // The rest of the first buffer and the whole second one in one call.
      iovec entries[2] = {{static_cast<char*>(buffer1) + placed, size1 - placed},
                          {buffer2, size2}};
      msghdr message{};
      message.msg_iov = entries;
      message.msg_iovlen = 2;
      received = recvmsg(Descriptor, &message, 0);
    } else {
      received = recv(Descriptor, static_cast<char*>(buffer2) + (placed - size1),
                      size1 + size2 - placed, 0);
    }
    if (received >= 0) {
      placed += static_cast<size_t>(received);
      if (received == 0 || partial || placed == size1 + size2) {
        return placed;
      }
      continue;
    }
    // Bytes this call already took from the stream are the caller's, also
    // when the wait is interrupted or the socket fails.
    if (!RetryAfterFailure(SocketStopper::READ, "recv() failed.")) {
      return placed;
    }
  }
}

bool InterruptibleSocketImpl::RetryAfterFailure(SocketStopper::Mode mode, const char* failure) {
  if (errno == EINTR) {
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return Stoppers.WaitReady(Descriptor, mode);
  }
  Stoppers.Break();
  TraceAssertion(Common::TraceDebug, NetworkFacility, 0, failure);
  return false;
}

}  // namespace
}  // namespace Network

std::unique_ptr<Network::InterruptibleSocket> CreateInterruptibleSocket(int descriptor) {
  return std::make_unique<Network::InterruptibleSocketImpl>(descriptor);
}
