// Sessions over a unix-domain socketpair, each figure next to its baseline
// in the same run:
// - one channel: throughput of 64 KiB sends and the time of a 64-byte round
//   trip, with a session at both ends, next to plain send and recv on the
//   socketpair; and the round trip against a raw peer at one end that speaks
//   the session's bytes itself (reads the header and the payload, writes a
//   Data packet back);
// - 64 channels of one session sending at once, next to 64 socketpairs.
// The counters tell the wake-ups per operation and the hops of a round trip
// (stream_bench.h). Run pinned with `taskset -c 2,3` (the harness puts its two
// sides on the two processors), on one processor with `taskset -c 2`, and
// unpinned with TALVERN_BENCH_PIN=0.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "network/channel_buffer.h"
#include "network/interruptible_socket.h"
#include "network/session.h"
#include "network/session_packet.h"
#include "session_allocator.h"
#include "stream_bench.h"

namespace {

using SessionBench::MakeBufferAllocator;

constexpr size_t ParallelChannels = 64;
constexpr auto SetUpBound = std::chrono::seconds(10);

// Takes every channel the peer opens and hands them out in order.
class ChannelCollector final : public Network::ChannelListener {
 public:
  void OnNewChannel(Network::Session&, std::unique_ptr<Network::StreamSocket>& channel, const void*,
                    size_t) override {
    std::lock_guard guard(Lock);
    Channels.push_back(std::move(channel));
    Changed.notify_all();
  }

  // The channels opened so far once there are count of them (within a
  // bound); empty when they do not come.
  std::vector<std::unique_ptr<Network::StreamSocket>> Take(size_t count) {
    std::unique_lock guard(Lock);
    if (!Changed.wait_for(guard, SetUpBound, [&] { return Channels.size() >= count; })) {
      return {};
    }
    return std::move(Channels);
  }

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::unique_ptr<Network::StreamSocket>> Channels;
};

using ChannelEnd = StreamBench::StreamEnd;

// Two sessions over one socketpair and count channels that the first opened
// and the second accepted. The channels go first, then the sessions, then
// the listener they call.
class SessionLink {
 public:
  explicit SessionLink(size_t count) {
    const std::pair<int, int> ends = StreamBench::SocketPair();
    if (ends.first == -1) {
      return;
    }
    {
      const StreamBench::PinnedForMeasurement measuringSide(0);
      Opener = CreateSession(CreateInterruptibleSocket(ends.first), nullptr, nullptr,
                             MakeBufferAllocator());
    }
    {
      const StreamBench::PinnedForMeasurement otherSide(1);
      Acceptor = CreateSession(CreateInterruptibleSocket(ends.second), &Collector, nullptr,
                               MakeBufferAllocator());
    }
    for (size_t i = 0; i < count; ++i) {
      std::unique_ptr<Network::StreamSocket> channel = Opener->OpenChannel("", 0, true);
      if (!channel) {
        return;
      }
      Opened.push_back(std::make_unique<ChannelEnd>(std::move(channel)));
    }
    for (std::unique_ptr<Network::StreamSocket>& channel : Collector.Take(count)) {
      Accepted.push_back(std::make_unique<ChannelEnd>(std::move(channel)));
    }
  }
  ~SessionLink() {
    Opened.clear();
    Accepted.clear();
    for (const std::shared_ptr<Network::Session>& session : {Opener, Acceptor}) {
      if (session) {
        session->Close();
      }
    }
  }
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  bool Ready(size_t count) const { return Opened.size() == count && Accepted.size() == count; }
  std::vector<ChannelEnd*> OpenedEnds() const { return Borrow(Opened); }
  std::vector<ChannelEnd*> AcceptedEnds() const { return Borrow(Accepted); }

 private:
  static std::vector<ChannelEnd*> Borrow(const std::vector<std::unique_ptr<ChannelEnd>>& ends) {
    std::vector<ChannelEnd*> borrowed;
    for (const std::unique_ptr<ChannelEnd>& end : ends) {
      borrowed.push_back(end.get());
    }
    return borrowed;
  }

  ChannelCollector Collector;
  std::shared_ptr<Network::Session> Opener;
  std::shared_ptr<Network::Session> Acceptor;
  std::vector<std::unique_ptr<ChannelEnd>> Opened;
  std::vector<std::unique_ptr<ChannelEnd>> Accepted;
};

// The raw end of a socketpair that speaks the session's bytes itself, on
// the one channel it opened (its id 1): a send is one Data packet; a receive
// reads packet headers and hands out Data payloads without the sender's id;
// a Stop or Close is the end of the data; other packets are skipped.
class RawPeerEnd {
 public:
  static constexpr Network::ChannelID OwnId = 1;

  explicit RawPeerEnd(int descriptor) : Raw(descriptor) {}

  // Sends OpenChannel and reads the reply; false when it did not come.
  bool OpenChannel() {
    uint8_t packet[Network::SessionPacketHeaderSize + sizeof(Network::ChannelID)];
    Network::EncodeSessionPacketHeader(
        {static_cast<uint16_t>(Network::SessionPacketType::OpenChannel), sizeof OwnId},
        *reinterpret_cast<uint8_t(*)[Network::SessionPacketHeaderSize]>(packet));
    Network::EncodeChannelID(OwnId, packet + Network::SessionPacketHeaderSize);
    uint8_t reply[Network::SessionPacketHeaderSize + 2 * sizeof(Network::ChannelID)];
    return Raw.Send(reinterpret_cast<const char*>(packet), sizeof packet) &&
           Raw.Receive(reinterpret_cast<char*>(reply), sizeof reply, false) == sizeof reply &&
           Network::DecodeSessionPacketHeader(
               *reinterpret_cast<const uint8_t(*)[Network::SessionPacketHeaderSize]>(reply))
                   .Type == static_cast<uint16_t>(Network::SessionPacketType::OpenChannelReply);
  }

  bool Send(const char* data, size_t size) {
    Outgoing.resize(Network::SessionPacketHeaderSize + sizeof OwnId + size);
    EncodeHeader(Network::SessionPacketType::Data, static_cast<uint32_t>(sizeof OwnId + size));
    std::memcpy(Outgoing.data() + Network::SessionPacketHeaderSize + sizeof OwnId, data, size);
    return Raw.Send(reinterpret_cast<const char*>(Outgoing.data()), Outgoing.size());
  }

  size_t Receive(char* buffer, size_t size, bool partial) {
    size_t placed = 0;
    while (placed < size) {
      if (Remaining == 0 && !NextDataPacket()) {
        break;
      }
      const size_t got =
          Raw.Receive(buffer + placed, std::min<size_t>(Remaining, size - placed), false);
      placed += got;
      Remaining -= got;
      if (got == 0 || partial) {
        break;
      }
    }
    return placed;
  }

  void EndSending() {
    Outgoing.resize(Network::SessionPacketHeaderSize + sizeof OwnId);
    EncodeHeader(Network::SessionPacketType::Stop, sizeof OwnId);
    Raw.Send(reinterpret_cast<const char*>(Outgoing.data()), Outgoing.size());
  }

 private:
  void EncodeHeader(Network::SessionPacketType type, uint32_t length) {
    Network::EncodeSessionPacketHeader(
        {static_cast<uint16_t>(type), length},
        *reinterpret_cast<uint8_t(*)[Network::SessionPacketHeaderSize]>(Outgoing.data()));
    Network::EncodeChannelID(OwnId, Outgoing.data() + Network::SessionPacketHeaderSize);
  }

  // Reads up to the payload of the next Data packet that carries data;
  // false at a Stop, a Close, a malformed packet or the end of the stream.
  bool NextDataPacket() {
    for (;;) {
      uint8_t header[Network::SessionPacketHeaderSize];
      if (Raw.Receive(reinterpret_cast<char*>(header), sizeof header, false) != sizeof header) {
        return false;
      }
      const Network::SessionPacketHeader decoded = Network::DecodeSessionPacketHeader(header);
      const auto type = static_cast<Network::SessionPacketType>(decoded.Type);
      if (type == Network::SessionPacketType::Data) {
        char id[sizeof(Network::ChannelID)];
        if (decoded.Length < sizeof id || Raw.Receive(id, sizeof id, false) != sizeof id) {
          return false;
        }
        Remaining = decoded.Length - sizeof id;
        if (Remaining != 0) {
          return true;
        }
        continue;
      }
      if (type == Network::SessionPacketType::Stop || type == Network::SessionPacketType::Close ||
          decoded.Length > Network::MaxControlPayloadSize) {
        return false;
      }
      char payload[Network::MaxControlPayloadSize];
      if (Raw.Receive(payload, decoded.Length, false) != decoded.Length) {
        return false;
      }
    }
  }

  StreamBench::RawEnd Raw;
  std::vector<uint8_t> Outgoing;
  size_t Remaining = 0;  // payload bytes of the current Data packet not read yet
};

// A session over one end of a socketpair, with the one channel that the raw
// peer on the other end opened.
class RawPeerLink {
 public:
  RawPeerLink() {
    const std::pair<int, int> ends = StreamBench::SocketPair();
    if (ends.first == -1) {
      return;
    }
    Peer = std::make_unique<RawPeerEnd>(ends.second);
    {
      const StreamBench::PinnedForMeasurement measuringSide(0);
      Session = CreateSession(CreateInterruptibleSocket(ends.first), &Collector, nullptr,
                              MakeBufferAllocator());
    }
    if (!Peer->OpenChannel()) {
      return;
    }
    std::vector<std::unique_ptr<Network::StreamSocket>> channels = Collector.Take(1);
    if (!channels.empty()) {
      Channel = std::make_unique<ChannelEnd>(std::move(channels.front()));
    }
  }
  ~RawPeerLink() {
    Channel.reset();
    if (Session) {
      Session->Close();
    }
  }
  RawPeerLink(const RawPeerLink&) = delete;
  RawPeerLink& operator=(const RawPeerLink&) = delete;

  ChannelCollector Collector;
  std::unique_ptr<RawPeerEnd> Peer;
  std::shared_ptr<Network::Session> Session;
  std::unique_ptr<ChannelEnd> Channel;
};

void RawSocketPair(benchmark::State& state, StreamBench::Measure measure) {
  const std::pair<int, int> ends = StreamBench::SocketPair();
  if (ends.first == -1) {
    state.SkipWithError("no socketpair");
    return;
  }
  StreamBench::RawEnd first(ends.first);
  StreamBench::RawEnd second(ends.second);
  StreamBench::Run(state, measure, first, second);
}

void SessionChannel(benchmark::State& state, StreamBench::Measure measure) {
  const SessionLink link(1);
  if (!link.Ready(1)) {
    state.SkipWithError("no channel");
    return;
  }
  StreamBench::Run(state, measure, *link.OpenedEnds()[0], *link.AcceptedEnds()[0]);
}

void BM_SessionThroughputRaw(benchmark::State& state) {
  RawSocketPair(state, StreamBench::Measure::Throughput);
}
void BM_SessionThroughputSession(benchmark::State& state) {
  SessionChannel(state, StreamBench::Measure::Throughput);
}
void BM_SessionRoundTripRaw(benchmark::State& state) {
  RawSocketPair(state, StreamBench::Measure::RoundTrip);
}
void BM_SessionRoundTripSession(benchmark::State& state) {
  SessionChannel(state, StreamBench::Measure::RoundTrip);
}
// The channel measures; the raw peer echoes.
void BM_SessionRoundTripRawPeer(benchmark::State& state) {
  RawPeerLink link;
  if (!link.Channel) {
    state.SkipWithError("no channel");
    return;
  }
  StreamBench::Run(state, StreamBench::Measure::RoundTrip, *link.Channel, *link.Peer);
}

void BM_SessionParallelThroughputRaw(benchmark::State& state) {
  std::vector<std::unique_ptr<StreamBench::RawEnd>> ends;
  std::vector<StreamBench::RawEnd*> senders;
  std::vector<StreamBench::RawEnd*> receivers;
  for (size_t i = 0; i < ParallelChannels; ++i) {
    const std::pair<int, int> pair = StreamBench::SocketPair();
    if (pair.first == -1) {
      state.SkipWithError("no socketpair");
      return;
    }
    senders.push_back(ends.emplace_back(std::make_unique<StreamBench::RawEnd>(pair.first)).get());
    receivers.push_back(
        ends.emplace_back(std::make_unique<StreamBench::RawEnd>(pair.second)).get());
  }
  StreamBench::ParallelThroughput(state, senders, receivers);
}

void BM_SessionParallelThroughputSession(benchmark::State& state) {
  const SessionLink link(ParallelChannels);
  if (!link.Ready(ParallelChannels)) {
    state.SkipWithError("no channels");
    return;
  }
  StreamBench::ParallelThroughput(state, link.OpenedEnds(), link.AcceptedEnds());
}

BENCHMARK(BM_SessionThroughputRaw)->UseRealTime();
BENCHMARK(BM_SessionThroughputSession)->UseRealTime();
BENCHMARK(BM_SessionRoundTripRaw)->UseRealTime();
BENCHMARK(BM_SessionRoundTripSession)->UseRealTime();
BENCHMARK(BM_SessionRoundTripRawPeer)->UseRealTime();
BENCHMARK(BM_SessionParallelThroughputRaw)->UseRealTime();
BENCHMARK(BM_SessionParallelThroughputSession)->UseRealTime();

}  // namespace
