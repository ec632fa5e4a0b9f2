// A peer's bytes on a session's stream: the receive loop reads every packet
// of the input, then the channels it opened are drained and written to, and
// the session is closed. Two channels of ours wait for the peer's replies,
// one with a send queued, so that replies, stops and data for them are
// reached as well. The peer's channels are released before the close,
// those it opens without data at once, so that packets for a released
// channel are reached too. No thread of the session may outlive it.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "fuzz/assertion_finding.h"
#include "fuzz/process_resources.h"
#include "network/channel_buffer.h"
#include "network/session.h"
#include "network/stream_socket.h"

namespace {

// The input as the peer's side of the stream. Reads wait until the harness
// opens the gate; at the end of the input they wait, as for a peer that
// went quiet, until the session interrupts the stream. Sends are dropped.
class Feed {
 public:
  Feed(const uint8_t* data, size_t size) : Data(data), Size(size) {}

  void Open() {
    std::lock_guard guard(Lock);
    Opened = true;
    Changed.notify_all();
  }
  // Until every byte was read, or the session let its stream go.
  void WaitUntilDone() {
    std::unique_lock guard(Lock);
    Changed.wait(guard, [&] { return AtEnd || Gone; });
  }

  size_t Read(uint8_t* out, size_t size) {
    std::unique_lock guard(Lock);
    Changed.wait(guard, [&] { return Opened || Interrupted; });
    const size_t taken = std::min(size, Size - Position);
    if (taken != 0) {
      std::memcpy(out, Data + Position, taken);
      Position += taken;
    }
    if (taken < size) {
      AtEnd = true;
      Changed.notify_all();
      Changed.wait(guard, [&] { return Interrupted; });
    }
    return taken;
  }
  void Interrupt() {
    std::lock_guard guard(Lock);
    Interrupted = true;
    Changed.notify_all();
  }
  void StreamGone() {
    std::lock_guard guard(Lock);
    Gone = true;
    Changed.notify_all();
  }

 private:
  const uint8_t* const Data;
  const size_t Size;
  size_t Position = 0;
  std::mutex Lock;
  std::condition_variable Changed;
  bool Opened = false;
  bool AtEnd = false;
  bool Interrupted = false;
  bool Gone = false;
};

class FeedStream final : public Network::StreamSocket {
 public:
  explicit FeedStream(std::shared_ptr<Feed> feed) : Source(std::move(feed)) {}
  ~FeedStream() override { Source->StreamGone(); }

  bool SetNoDelay(bool) override { return true; }
  bool SetKeepAlive() override { return true; }
  bool Send(const void*, size_t, const void*, size_t, const void*, size_t) override { return true; }
  size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2, bool) override {
    size_t placed = Source->Read(static_cast<uint8_t*>(buffer1), size1);
    if (placed == size1 && buffer2 != nullptr && size2 != 0) {
      placed += Source->Read(static_cast<uint8_t*>(buffer2), size2);
    }
    return placed;
  }
  bool Interrupt() override {
    Source->Interrupt();
    return true;
  }
  void ShutdownSend() override {}
  void Serialize(std::vector<uint8_t>& out, std::unique_ptr<Network::SocketDescriptor>&) override {
    out.clear();
  }
  Socket* GetImplementation() override { return nullptr; }
  Network::SocketType GetType() override { return Network::SocketType::Tcp; }

 private:
  std::shared_ptr<Feed> Source;
};

// The heap allocator of a server that refuses one block above a bound, as
// an exhausted heap would. A data packet announces any length up to 4 GiB;
// the real heap only reserves that much and commits what arrives, but the
// fuzzer judges each allocation by its size and reports a big one as
// running out of memory. Refusing it drives the session's out-of-memory
// path instead.
class BoundedAllocator final : public Network::ChannelBufferAllocator {
 public:
  std::shared_ptr<Network::ChannelBuffer> Allocate(uint64_t dataSize, bool noWait) override {
    if (dataSize > MaxBlock) {
      throw std::bad_alloc();
    }
    return Heap->Allocate(dataSize, noWait);
  }
  void Interrupt() override { Heap->Interrupt(); }

 private:
  static constexpr uint64_t MaxBlock = uint64_t{1} << 20;
  std::unique_ptr<Network::ChannelBufferAllocator> Heap = CreateDefaultBufferAllocator();
};

// Keeps the peer's channels, except one opened without data: that one the
// application refuses by leaving the proxy to the session, which releases
// the channel while it still reads the peer's packets.
class Keeper final : public Network::ChannelListener {
 public:
  void OnNewChannel(Network::Session&, std::unique_ptr<Network::StreamSocket>& channel, const void*,
                    size_t size) override {
    if (size == 0) {
      return;
    }
    std::lock_guard guard(Lock);
    Channels.push_back(std::move(channel));
  }
  std::vector<std::unique_ptr<Network::StreamSocket>> Take() {
    std::lock_guard guard(Lock);
    return std::move(Channels);
  }

 private:
  std::mutex Lock;
  std::vector<std::unique_ptr<Network::StreamSocket>> Channels;
};

// What the application does with a channel: reads what it holds without
// waiting for more, answers, and half-closes.
void Use(Network::StreamSocket& channel) {
  uint8_t chunk[512];
  for (;;) {
    // Interrupted first, a receive hands out what is queued and never waits.
    channel.Interrupt();
    if (channel.Receive(chunk, sizeof chunk, nullptr, 0, true) == 0) {
      break;
    }
  }
  channel.Send("r", 1, nullptr, 0, nullptr, 0);
  channel.ShutdownSend();
}

}  // namespace

// A peer's protocol violation is reported by one of these assertions; any
// other assertion is a finding.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSeeds::AbortOnAssertions({
      "header.Length <= sizeof(buffer)",
      "!\"Invalid packet type.\"",
      "size >= ChannelBuffer::PREFIX_SIZE",
      "size >= sizeof(ChannelID)",
      "RemoteChannels.find(remoteId) == RemoteChannels.end() && \"Channels ID logic broken\"",
      "size == 2 * sizeof(ChannelID)",
      "id && remoteId",
      "size == sizeof(ChannelID)",
      // A reply that names a peer id already in use.
      "p.second",
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t threadsBefore = FuzzSeeds::ThreadCount();
  auto feed = std::make_shared<Feed>(data, size);
  Keeper keeper;  // outlives the session that calls it
  std::shared_ptr<Network::Session> session = CreateSession(
      std::make_unique<FeedStream>(feed), &keeper, nullptr, std::make_unique<BoundedAllocator>());
  std::vector<std::unique_ptr<Network::StreamSocket>> ours;
  ours.push_back(session->OpenChannel("open", 4, false));
  ours.push_back(session->OpenChannel(nullptr, 0, false));
  if (ours[0]) {
    ours[0]->Send("early", 5, nullptr, 0, nullptr, 0);
  }
  feed->Open();
  feed->WaitUntilDone();
  std::vector<std::unique_ptr<Network::StreamSocket>> theirs = keeper.Take();
  for (auto* channels : {&ours, &theirs}) {
    for (const auto& channel : *channels) {
      if (channel) {
        Use(*channel);
      }
    }
  }
  // The peer's channels are released while the session is open, ours when
  // its close has detached them; all go before their session, and with the
  // session its blocks.
  theirs.clear();
  session->SendKeepAlive();
  session->Close();
  ours.clear();
  (void)keeper.Take();
  session.reset();
  if (!FuzzSeeds::ThreadsSettleAt(threadsBefore)) {
    std::abort();  // the session's receive thread outlived it
  }
  return 0;
}
