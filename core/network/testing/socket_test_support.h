#pragma once

// Connected descriptor pairs for the transport tests, over a socketpair or
// loopback TCP (port 0), the count of open descriptors, and a call run on a thread of its own with a bounded
// wait for its result.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/gate.h"

namespace NetworkTesting {

inline constexpr auto Bound = Testing::WaitBound;

// How many descriptors the process holds open.
inline size_t OpenDescriptorCount() {
  size_t count = 0;
  if (DIR* directory = opendir("/proc/self/fd")) {
    while (readdir(directory) != nullptr) {
      ++count;
    }
    closedir(directory);
  }
  return count;
}

// One owned descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : Fd(fd) {}
  Descriptor(Descriptor&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    Reset(std::exchange(other.Fd, -1));
    return *this;
  }
  ~Descriptor() { Reset(); }

  int Get() const { return Fd; }
  int Release() { return std::exchange(Fd, -1); }
  void Reset(int fd = -1) {
    if (Fd != -1) {
      close(Fd);
    }
    Fd = fd;
  }

 private:
  int Fd;
};

enum class PairKind { SocketPair, LoopbackTcp };

inline std::string PairName(PairKind kind) {
  return kind == PairKind::SocketPair ? "SocketPair" : "LoopbackTcp";
}

// The IPv4 loopback address with port 0, for listening.
inline sockaddr_in LoopbackAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

struct ConnectedPair {
  Descriptor Ours;
  Descriptor Peer;
};

// Two connected stream descriptors, both blocking; empty on failure.
inline ConnectedPair MakeConnectedPair(PairKind kind) {
  ConnectedPair pair;
  if (kind == PairKind::SocketPair) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      pair.Ours.Reset(fds[0]);
      pair.Peer.Reset(fds[1]);
    }
    return pair;
  }
  Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = LoopbackAddress();
  socklen_t length = sizeof address;
  if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.Get(), 1) != 0 ||
      getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return pair;
  }
  Descriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return pair;
  }
  pair.Ours.Reset(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  pair.Peer = std::move(client);
  return pair;
}

// Sends all of size bytes on a blocking descriptor.
inline bool SendAll(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = send(fd, next, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    next += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Reads until size bytes came or the stream ended; what came.
inline std::string ReceiveAll(int fd, size_t size) {
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t received = recv(fd, bytes.data() + got, size - got, 0);
    if (received <= 0) {
      break;
    }
    got += static_cast<size_t>(received);
  }
  bytes.resize(got);
  return bytes;
}

// Reads until the stream ends or fails, in odd-sized pieces so that a
// sender's partial writes end at arbitrary points; everything that came.
inline std::string ReceiveToEnd(int fd) {
  std::string all;
  std::vector<char> chunk(7919);
  for (;;) {
    const ssize_t received = recv(fd, chunk.data(), chunk.size(), 0);
    if (received <= 0) {
      return all;
    }
    all.append(chunk.data(), static_cast<size_t>(received));
  }
}

// Waits until exactly count bytes wait to be read on fd; false when the
// bound ran out first.
inline bool WaitUntilWaiting(int fd, int count) {
  const auto deadline = std::chrono::steady_clock::now() + Bound;
  for (;;) {
    int waiting = -1;
    if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting == count) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Fills the send buffer of a non-blocking descriptor; the bytes it sent.
inline size_t FillSendBuffer(int fd) {
  static const char chunk[4096] = {};
  size_t total = 0;
  for (;;) {
    const ssize_t sent = send(fd, chunk, sizeof chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0) {
      return total;
    }
    total += static_cast<size_t>(sent);
  }
}

// A call on a thread of its own, with the way to make it return when it
// blocks for longer than the bound (an interrupt, a shutdown of the peer).
// Whatever the call uses must outlive this object, whose destructor ends the
// call in that way when nobody finished it.
template <typename Result>
class BackgroundCall {
 public:
  template <typename Function, typename Unblock>
  BackgroundCall(Function function, Unblock unblock)
      : UnblockCall(unblock), Future(std::async(std::launch::async, function)) {}
  ~BackgroundCall() {
    if (Future.valid()) {
      Finish();
    }
  }
  BackgroundCall(const BackgroundCall&) = delete;
  BackgroundCall& operator=(const BackgroundCall&) = delete;

  // The call's result, or none when it had to be unblocked.
  std::optional<Result> Finish() {
    if (Future.wait_for(Bound) != std::future_status::ready) {
      UnblockCall();
      Future.wait();
      Future.get();
      return std::nullopt;
    }
    return Future.get();
  }
  // True while the call has not returned.
  bool StillRunning() {
    return Future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
  }

 private:
  std::function<void()> UnblockCall;
  std::future<Result> Future;
};

}  // namespace NetworkTesting
