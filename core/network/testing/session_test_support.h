#pragma once

// Sessions for the transport tests: a heap allocator that counts its blocks,
// a listener that collects the channels a peer opens, and sessions over a
// socketpair, against each other or against a raw peer descriptor.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "network/channel_buffer.h"
#include "network/interruptible_socket.h"
#include "network/session.h"
#include "socket_test_support.h"

namespace NetworkTesting {

// Blocks from the heap; counts the blocks not yet released, so that a test
// sees every block come back before the allocator goes.
class CountingAllocator final : public Network::ChannelBufferAllocator {
 public:
  explicit CountingAllocator(
      std::shared_ptr<std::atomic<int>> outstanding = std::make_shared<std::atomic<int>>(0))
      : Outstanding(std::move(outstanding)) {}

  std::shared_ptr<Network::ChannelBuffer> Allocate(uint64_t dataSize, bool) override {
    if (dataSize > MaxSize) {
      throw std::bad_alloc();
    }
    void* block = std::calloc(1, sizeof(Network::ChannelBuffer) + dataSize);
    if (block == nullptr) {
      throw std::bad_alloc();
    }
    auto* buffer = new (block) Network::ChannelBuffer;
    buffer->Capacity = dataSize;
    buffer->DataSize = dataSize;
    ++*Outstanding;
    return std::shared_ptr<Network::ChannelBuffer>(
        buffer, [outstanding = Outstanding](Network::ChannelBuffer* released) {
          released->~ChannelBuffer();
          std::free(released);
          --*outstanding;
        });
  }
  void Interrupt() override {}

  // Requests above this size fail as if the heap were exhausted.
  uint64_t MaxSize = uint64_t{1} << 30;

 private:
  std::shared_ptr<std::atomic<int>> Outstanding;
};

// Collects what the peer opens, keeping the channels, in order.
class ChannelCollector final : public Network::ChannelListener {
 public:
  struct Opened {
    std::unique_ptr<Network::StreamSocket> Channel;
    std::string Data;
  };

  void OnNewChannel(Network::Session&, std::unique_ptr<Network::StreamSocket>& channel,
                    const void* data, size_t size) override {
    std::lock_guard guard(Lock);
    if (Keep) {
      Channels.push_back({std::move(channel), std::string(static_cast<const char*>(data), size)});
    }
    ++Count;
    Changed.notify_all();
  }

  // The index-th channel opened, waiting for it within the bound; null when
  // it does not come.
  Opened* WaitFor(size_t index) {
    std::unique_lock guard(Lock);
    if (!Changed.wait_for(guard, Bound, [&] { return Channels.size() > index; })) {
      return nullptr;
    }
    return &Channels[index];
  }
  bool WaitForCount(size_t count) {
    std::unique_lock guard(Lock);
    return Changed.wait_for(guard, Bound, [&] { return Count >= count; });
  }
  // Releases every channel collected so far.
  void Clear() {
    std::vector<Opened> gone;
    {
      std::lock_guard guard(Lock);
      gone.swap(Channels);
    }
  }

  bool Keep = true;  // false: the listener leaves every channel to be released

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<Opened> Channels;
  size_t Count = 0;
};

// A session over one end of a socketpair; the other end stays raw.
struct RawPeerSession {
  // The session goes before the listener it calls.
  ~RawPeerSession() {
    Collector.Clear();
    if (Session) {
      Session->Close();
    }
    Session.reset();
  }

  Descriptor Peer;
  ChannelCollector Collector;
  std::shared_ptr<std::atomic<int>> Outstanding = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Network::Session> Session;
};

inline std::unique_ptr<RawPeerSession> MakeRawPeerSession(
    const Network::KeepAliveSettings* settings = nullptr) {
  auto result = std::make_unique<RawPeerSession>();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return nullptr;
  }
  result->Peer.Reset(ends[1]);
  result->Session = CreateSession(CreateInterruptibleSocket(ends[0]), &result->Collector, settings,
                                  std::make_unique<CountingAllocator>(result->Outstanding));
  return result;
}

// Two sessions talking to each other over a socketpair.
struct SessionPair {
  ChannelCollector CollectorA;
  ChannelCollector CollectorB;
  std::shared_ptr<Network::Session> A;
  std::shared_ptr<Network::Session> B;

  ~SessionPair() {
    CollectorA.Clear();
    CollectorB.Clear();
    if (A) {
      A->Close();
    }
    if (B) {
      B->Close();
    }
  }
};

inline std::unique_ptr<SessionPair> MakeSessionPair() {
  auto pair = std::make_unique<SessionPair>();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return nullptr;
  }
  pair->A = CreateSession(CreateInterruptibleSocket(ends[0]), &pair->CollectorA, nullptr,
                          std::make_unique<CountingAllocator>());
  pair->B = CreateSession(CreateInterruptibleSocket(ends[1]), &pair->CollectorB, nullptr,
                          std::make_unique<CountingAllocator>());
  return pair;
}

// A channel that A opened and B accepted, both ends started.
struct OpenedChannel {
  std::unique_ptr<Network::StreamSocket> Ours;
  Network::StreamSocket* Theirs = nullptr;  // B's listener keeps it
};

inline OpenedChannel OpenChannel(SessionPair& pair, size_t index = 0) {
  OpenedChannel opened;
  opened.Ours = pair.A->OpenChannel("", 0, true);
  if (opened.Ours) {
    if (ChannelCollector::Opened* theirs = pair.CollectorB.WaitFor(index)) {
      opened.Theirs = theirs->Channel.get();
    }
  }
  return opened;
}

// Reads size bytes from a stream (a channel), bounded by the stream itself:
// what came before its end.
inline std::string ReceiveString(Network::StreamSocket& stream, size_t size) {
  std::string bytes(size, '\0');
  bytes.resize(stream.Receive(bytes.data(), size, nullptr, 0, false));
  return bytes;
}

}  // namespace NetworkTesting
