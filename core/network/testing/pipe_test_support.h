#pragma once

// Pipes for the transport tests: a pipe (or a pipe socket) over one end of a
// unix-domain socketpair with the raw other end, a client of a listener, raw
// object messages as a peer of our own would send them, a trace sink that
// keeps the errors traced, and a check whether a descriptor that went to a
// peer is still open there.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/trace.h"
#include "common/trace_testing.h"
#include "network/pipe.h"
#include "network/pipe_socket.h"
#include "network/stream_socket.h"
#include "testing/socket_test_support.h"

namespace NetworkTesting {

struct PipePair {
  std::unique_ptr<Network::Pipe> Ours;
  Descriptor Peer;
};

// A pipe over one end of a fresh socketpair; passCredentials switches
// SO_PASSCRED on for our end first, as a listener's pipes have it.
inline PipePair MakePipePair(bool passCredentials = false) {
  PipePair pair;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return pair;
  }
  if (passCredentials) {
    const int on = 1;
    setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  }
  pair.Ours = CreatePipeFromDescriptor(fds[0]);
  pair.Peer.Reset(fds[1]);
  return pair;
}

struct PipeSocketPair {
  std::unique_ptr<Network::StreamSocket> Stream;
  Descriptor Peer;
};

// A pipe socket over one end of a fresh socketpair.
inline PipeSocketPair MakePipeSocketPair() {
  PipePair pipes = MakePipePair();
  PipeSocketPair pair;
  if (pipes.Ours) {
    pair.Stream = CreatePipeSocket(std::move(pipes.Ours));
    pair.Peer = std::move(pipes.Peer);
  }
  return pair;
}

// A client connected to a listener's path (blocking, every receive bounded),
// or -1.
inline Descriptor ConnectPipeClient(const std::string& path) {
  Descriptor client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  const timeval bound{static_cast<time_t>(Bound.count()), 0};
  setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    client.Reset();
  }
  return client;
}

// True when the server closed the client's connection: the client reads the
// end of the stream, or a reset when the server left bytes unread, and not
// the bound of its receive.
inline bool ClosedByServer(int client) {
  char byte;
  const ssize_t received = recv(client, &byte, 1, 0);
  return received == 0 || (received == -1 && errno == ECONNRESET);
}

// Sends one data byte with one ancillary message of the given type on a raw
// descriptor, as any peer may.
inline bool SendRawObject(int fd, int ancillaryType, const void* data, size_t size) {
  char dataByte = 0;
  iovec entry{&dataByte, 1};
  std::vector<uint64_t> control((CMSG_SPACE(size) + 7) / 8);
  msghdr message{};
  message.msg_iov = &entry;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = CMSG_SPACE(size);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_len = CMSG_LEN(size);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = ancillaryType;
  std::memcpy(CMSG_DATA(header), data, size);
  return sendmsg(fd, &message, MSG_NOSIGNAL) == 1;
}

// One end of a fresh socketpair, to be sent to a peer ("read end"), and the
// other end, kept here: once every copy of the read end is closed, a send on
// the write end fails, which tells that the peer closed what it received.
struct Probe {
  Descriptor ReadEnd;
  Descriptor WriteEnd;
};

inline Probe MakeProbe() {
  int fds[2];
  Probe probe;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    probe.ReadEnd.Reset(fds[0]);
    probe.WriteEnd.Reset(fds[1]);
  }
  return probe;
}

// True while some copy of the probe's read end is open (with our own copy
// closed first).
inline bool ProbeReadEndOpen(Probe& probe) {
  probe.ReadEnd.Reset();
  const char byte = 0;
  return send(probe.WriteEnd.Get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

// Keeps every error traced while it lives.
class ErrorTraceLog {
 public:
  ErrorTraceLog() : Sink(std::make_shared<ErrorSink>()) { Common::Testing::InstallTraceSink(Sink); }
  ~ErrorTraceLog() { Common::Testing::RemoveTraceSinks(); }
  ErrorTraceLog(const ErrorTraceLog&) = delete;
  ErrorTraceLog& operator=(const ErrorTraceLog&) = delete;

  // The codes traced so far, oldest first.
  std::vector<uint32_t> Codes() {
    std::lock_guard guard(Sink->Lock);
    return Sink->Codes;
  }
  // The errno of each error traced so far whose reason is a system error
  // (the errno node keeps its value in the block size field); 0 for others.
  std::vector<uint32_t> ReasonErrnos() {
    std::lock_guard guard(Sink->Lock);
    return Sink->ReasonErrnos;
  }

 private:
  struct ErrorSink : Common::TraceSink {
    void OnText(const void*, uint32_t, uint32_t, uint32_t, const char16_t*) override {}
    void OnRecord(const void*, uint32_t, uint32_t, uint32_t, const char16_t*,
                  const Common::TraceField*, size_t) override {}
    void OnError(const void*, uint32_t, const Common::Error& error) override {
      std::lock_guard guard(Lock);
      Codes.push_back(error.GetCode());
      const Common::Error reason = error.GetReason();
      ReasonErrnos.push_back(reason.GetCode() == Common::ErrnoErrorCode ? reason.GetNode()->BlockSize
                                                                        : 0);
    }
    bool IsEnabled() const override { return true; }
    std::mutex Lock;
    std::vector<uint32_t> Codes;
    std::vector<uint32_t> ReasonErrnos;
  };
  std::shared_ptr<ErrorSink> Sink;
};

}  // namespace NetworkTesting
