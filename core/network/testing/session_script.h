#pragma once

// Scripted sessions for the transport's contract tests: packets written out
// as hex text, a listener and an on-empty callback whose waits the test
// bounds, a session over a raw peer, and bounded reads of a channel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/session.h"
#include "network/stream_socket.h"
#include "testing/byte_pieces.h"
#include "testing/raw_session_peer.h"
#include "testing/session_test_support.h"
#include "testing/socket_test_support.h"

namespace NetworkTesting {

// Long enough for a session to answer a packet when it would.
inline constexpr std::chrono::milliseconds Short{30};

// "02 00 06 00" as bytes: pairs of hexadecimal digits, spaces between them
// ignored.
inline Testing::Bytes FromHex(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Testing::Bytes bytes;
  int high = -1;
  for (const char c : text) {
    const int value = digit(c);
    if (value < 0) {
      continue;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  return bytes;
}

inline const Testing::Bytes KeepAlivePacket = FromHex("07 00 04 00 00 00 00 00 00 00");
inline const Testing::Bytes ClosePacket = FromHex("01 00 00 00 00 00");

// Keeps the channels the peer opens, in order. OnOpen, when set, runs first
// on the receive thread with no lock of the log held.
class ChannelLog final : public Network::ChannelListener {
 public:
  struct Opened {
    std::unique_ptr<Network::StreamSocket> Channel;
    std::string Data;
  };

  void OnNewChannel(Network::Session& session, std::unique_ptr<Network::StreamSocket>& channel,
                    const void* data, size_t size) override {
    if (OnOpen) {
      OnOpen(session);
    }
    std::lock_guard guard(Lock);
    Channels.push_back({std::move(channel), std::string(static_cast<const char*>(data), size)});
    Changed.notify_all();
  }

  // The index-th channel, waiting at most timeout for it; null when it did
  // not come.
  Opened* WaitFor(size_t index, std::chrono::milliseconds timeout = Bound) {
    std::unique_lock guard(Lock);
    if (!Changed.wait_for(guard, timeout, [&] { return Channels.size() > index; })) {
      return nullptr;
    }
    return &Channels[index];
  }
  size_t Count() {
    std::lock_guard guard(Lock);
    return Channels.size();
  }
  // Releases every channel kept so far.
  void Clear() {
    std::vector<Opened> gone;
    std::lock_guard guard(Lock);
    gone.swap(Channels);
  }

  std::function<void(Network::Session&)> OnOpen;

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<Opened> Channels;
};

// The names of the callbacks in the order they ran, from any thread.
class CallJournal {
 public:
  void Add(const std::string& name) {
    std::lock_guard guard(Lock);
    Names.push_back(name);
  }
  std::vector<std::string> Read() {
    std::lock_guard guard(Lock);
    return Names;
  }

 private:
  std::mutex Lock;
  std::vector<std::string> Names;
};

// Counts its OnEmpty calls and writes its name into a shared journal, so that
// a test sees the order of several callbacks.
class EmptyCounter final : public Network::Session::OnEmptyCallback {
 public:
  explicit EmptyCounter(std::string name = "", CallJournal* journal = nullptr)
      : Name(std::move(name)), Journal(journal) {}

  void OnEmpty() override {
    if (Journal) {
      Journal->Add(Name);
    }
    std::lock_guard guard(Lock);
    ++Calls;
    Changed.notify_all();
  }
  // True when the count reaches calls within the bound.
  bool WaitFor(int calls) {
    std::unique_lock guard(Lock);
    return Changed.wait_for(guard, Bound, [&] { return Calls >= calls; });
  }
  int Count() {
    std::lock_guard guard(Lock);
    return Calls;
  }

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  int Calls = 0;
  std::string Name;
  CallJournal* Journal;
};

// A session over a socketpair whose other end a raw peer scripts. The
// session's blocks come from a counting allocator.
struct RawSession {
  explicit RawSession(PeerStreamKind kind = PeerStreamKind::Interruptible) : Peer(kind) {
    if (std::unique_ptr<Network::StreamSocket> stream = Peer.TakeStream()) {
      Session = CreateSession(std::move(stream), &Listener, nullptr,
                              std::make_unique<CountingAllocator>(Outstanding));
    }
  }
  // The channels go before the session, the session before its listener.
  ~RawSession() {
    Listener.Clear();
    if (Session) {
      Session->Close();
    }
    Session.reset();
  }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  // The peer opens a channel under its id with data, reads our reply naming
  // ours and hands out our end of it.
  Network::StreamSocket* AcceptFromPeer(Network::ChannelID theirs, Network::ChannelID ours,
                                        const Testing::Bytes& data = {}) {
    const size_t index = Listener.Count();
    if (!Peer.Send(SessionBytes::OpenChannel(theirs, data))) {
      ADD_FAILURE() << "the peer could not send its open";
      return nullptr;
    }
    EXPECT_TRUE(Peer.ExpectPacket(SessionBytes::OpenChannelReply(ours, theirs)));
    ChannelLog::Opened* opened = Listener.WaitFor(index);
    return opened ? opened->Channel.get() : nullptr;
  }

  RawSessionPeer Peer;
  ChannelLog Listener;
  std::shared_ptr<std::atomic<int>> Outstanding = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Network::Session> Session;
};

// Exactly size bytes of the channel, or fewer when its data ended; none when
// the receive had to be interrupted at the bound.
inline std::optional<std::string> ReceiveBounded(Network::StreamSocket& channel, size_t size) {
  BackgroundCall<std::string> call([&] { return ReceiveString(channel, size); },
                                   [&] { channel.Interrupt(); });
  return call.Finish();
}

// Everything until the end of the channel's data; none when it did not end
// within the bound.
inline std::optional<std::string> ReceiveToEndBounded(Network::StreamSocket& channel) {
  BackgroundCall<std::string> call(
      [&] {
        std::string all;
        char chunk[4096];
        while (const size_t got = channel.Receive(chunk, sizeof chunk, nullptr, 0, true)) {
          all.append(chunk, got);
        }
        return all;
      },
      [&] { channel.Interrupt(); });
  return call.Finish();
}

inline bool SendText(Network::StreamSocket& channel, std::string_view text) {
  return channel.Send(text.data(), text.size(), nullptr, 0, nullptr, 0);
}

}  // namespace NetworkTesting
