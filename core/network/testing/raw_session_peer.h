#pragma once

// A scripted peer of a session for the transport tests: it writes and reads
// the session's packets byte by byte on the raw end of a socketpair, whose
// other end it hands out as the stream to create the session over.
//
//   NetworkTesting::RawSessionPeer peer;
//   auto session = CreateSession(peer.TakeStream(), &listener, nullptr, std::move(allocator));
//   ASSERT_TRUE(peer.Send(SessionBytes::OpenChannel(1, Testing::S("ab"))));
//   EXPECT_TRUE(peer.ExpectPacket(SessionBytes::OpenChannelReply(1, 1)));
//   ASSERT_TRUE(peer.Send(SessionBytes::Header(2, 300)));
//   EXPECT_TRUE(peer.ExpectEndOfStream());
//
// Every read has a bound: a read that runs out of time or meets the end of
// the stream fails the expectation with the bytes that came, in hex, instead
// of hanging the test. Bytes of an unfinished packet stay for the next read,
// so a read that timed out in the middle of a packet loses nothing. A send
// that finds no room for the whole bound fails as well.
//
// One thread reads and one sends at a time.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "network/interruptible_socket.h"
#include "network/session_packet.h"
#include "network/stream_socket.h"
#include "testing/byte_pieces.h"
#include "testing/pipe_test_support.h"
#include "testing/socket_test_support.h"

namespace NetworkTesting {

// Session packets as they stand on the wire, header included. The types and
// lengths are not checked, so that malformed packets can be built as well.
namespace SessionBytes {

using Testing::Bytes;

// A header alone: {type, length}, little-endian.
inline Bytes Header(uint16_t type, uint32_t length) {
  uint8_t header[Network::SessionPacketHeaderSize];
  Network::EncodeSessionPacketHeader(Network::SessionPacketHeader{type, length}, header);
  return Bytes(header, header + sizeof header);
}

// A header that announces the payload's size, and the payload.
inline Bytes Packet(uint16_t type, const Bytes& payload) {
  return Testing::Cat({Header(type, static_cast<uint32_t>(payload.size())), payload});
}

inline Bytes Id(Network::ChannelID id) {
  Bytes bytes(sizeof id);
  Network::EncodeChannelID(id, bytes.data());
  return bytes;
}

inline uint16_t TypeOf(Network::SessionPacketType type) { return static_cast<uint16_t>(type); }

inline Bytes Close() { return Header(TypeOf(Network::SessionPacketType::Close), 0); }
inline Bytes OpenChannel(Network::ChannelID requester, const Bytes& data = {}) {
  return Packet(TypeOf(Network::SessionPacketType::OpenChannel),
                Testing::Cat({Id(requester), data}));
}
inline Bytes OpenChannelReply(Network::ChannelID newId, Network::ChannelID requester) {
  return Packet(TypeOf(Network::SessionPacketType::OpenChannelReply),
                Testing::Cat({Id(newId), Id(requester)}));
}
inline Bytes Stop(Network::ChannelID sender) {
  return Packet(TypeOf(Network::SessionPacketType::Stop), Id(sender));
}
inline Bytes StopAck(Network::ChannelID sender) {
  return Packet(TypeOf(Network::SessionPacketType::StopAck), Id(sender));
}
inline Bytes Data(Network::ChannelID sender, const Bytes& data) {
  return Packet(TypeOf(Network::SessionPacketType::Data), Testing::Cat({Id(sender), data}));
}
inline Bytes KeepAlive() { return Packet(TypeOf(Network::SessionPacketType::KeepAlive), Id(0)); }

}  // namespace SessionBytes

// One packet read off the stream.
struct ReceivedPacket {
  uint16_t Type = 0;
  Testing::Bytes Payload;
};

// Which stream TakeStream hands out over its end of the socketpair.
enum class PeerStreamKind { Interruptible, PipeSocket };

class RawSessionPeer {
 public:
  using Bytes = Testing::Bytes;
  using Duration = std::chrono::milliseconds;

  explicit RawSessionPeer(PeerStreamKind kind = PeerStreamKind::Interruptible) {
    if (kind == PeerStreamKind::PipeSocket) {
      PipeSocketPair pair = MakePipeSocketPair();
      Stream = std::move(pair.Stream);
      Peer = std::move(pair.Peer);
    } else {
      ConnectedPair pair = MakeConnectedPair(PairKind::SocketPair);
      if (pair.Ours.Get() != -1) {
        Stream = CreateInterruptibleSocket(pair.Ours.Get());
        pair.Ours.Release();
        Peer = std::move(pair.Peer);
      }
    }
    const timeval bound{static_cast<time_t>(Bound.count()), 0};
    setsockopt(Peer.Get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  }
  RawSessionPeer(const RawSessionPeer&) = delete;
  RawSessionPeer& operator=(const RawSessionPeer&) = delete;

  // The other end of the socketpair, once; null afterwards, or when the
  // pair could not be made.
  std::unique_ptr<Network::StreamSocket> TakeStream() { return std::move(Stream); }

  // Writes the bytes as they are.
  ::testing::AssertionResult Send(const Bytes& bytes) {
    if (!SendAll(Peer.Get(), bytes.data(), bytes.size())) {
      return ::testing::AssertionFailure()
             << "the send of " << Testing::Hex(bytes) << " failed: " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
  }

  // The next packet, by its header's length; none when the stream ended or
  // failed, or the packet was not complete in time.
  std::optional<ReceivedPacket> ReadPacket(Duration timeout = Bound) {
    const std::optional<Bytes> wire = ReadWirePacket(Deadline(timeout));
    if (!wire) {
      return std::nullopt;
    }
    return ReceivedPacket{HeaderOf(*wire).Type,
                          Bytes(wire->begin() + Network::SessionPacketHeaderSize, wire->end())};
  }

  // Reads the next packet, by its header's length, and compares all its
  // bytes with expected.
  ::testing::AssertionResult ExpectPacket(const Bytes& expected, Duration timeout = Bound) {
    const std::optional<Bytes> wire = ReadWirePacket(Deadline(timeout));
    if (!wire) {
      return ::testing::AssertionFailure()
             << "expected " << Testing::Hex(expected) << ", got " << DescribeUnfinished(timeout);
    }
    if (*wire != expected) {
      return ::testing::AssertionFailure()
             << "expected " << Testing::Hex(expected) << ", got " << Testing::Hex(*wire);
    }
    return ::testing::AssertionSuccess();
  }

  // Exactly count bytes, or none when they did not all come in time.
  std::optional<Bytes> ReadBytes(size_t count, Duration timeout = Bound) {
    if (Fill(count, Deadline(timeout)) != Outcome::Complete) {
      return std::nullopt;
    }
    return Take(count);
  }

  // Fails when any byte, the end of the stream or an error comes within
  // duration.
  ::testing::AssertionResult ExpectNothingFor(Duration duration) {
    if (Fill(1, Deadline(duration)) != Outcome::TimedOut) {
      return ::testing::AssertionFailure() << "expected nothing for " << duration.count()
                                           << " ms, got " << DescribeUnfinished(duration);
    }
    return ::testing::AssertionSuccess();
  }

  // Fails unless the stream ends, with no byte before, within timeout. A
  // reset counts as the end: the other side closed while our bytes lay
  // unread there.
  ::testing::AssertionResult ExpectEndOfStream(Duration timeout = Bound) {
    if (Fill(1, Deadline(timeout)) != Outcome::EndOfStream) {
      return ::testing::AssertionFailure()
             << "expected the end of the stream, got " << DescribeUnfinished(timeout);
    }
    return ::testing::AssertionSuccess();
  }

  // The other side reads the end of the stream; reads go on.
  void ShutdownWrite() { shutdown(Peer.Get(), SHUT_WR); }
  // Closes the raw end: the other side reads the end of the stream, or a
  // reset when bytes it sent lay unread here.
  void Close() { Peer.Reset(); }

 private:
  enum class Outcome { Complete, EndOfStream, TimedOut, Failed };
  using Clock = std::chrono::steady_clock;

  static Clock::time_point Deadline(Duration timeout) { return Clock::now() + timeout; }

  // Reads until count bytes are pending, the stream ends or fails, or the
  // deadline passes. Takes whatever the socket holds, so pending bytes may
  // run past count; they grow only by what came.
  Outcome Fill(size_t count, Clock::time_point deadline) {
    while (Pending.size() < count) {
      const auto left = std::chrono::ceil<Duration>(deadline - Clock::now());
      pollfd entry{Peer.Get(), POLLIN, 0};
      const int ready = poll(&entry, 1, static_cast<int>(std::max<Duration::rep>(left.count(), 0)));
      if (ready == 0) {
        return Last = Outcome::TimedOut;
      }
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        return Failed();
      }
      uint8_t chunk[65536];
      const ssize_t received = recv(Peer.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (received > 0) {
        Pending.insert(Pending.end(), chunk, chunk + received);
      } else if (received == 0 || errno == ECONNRESET) {
        return Last = Outcome::EndOfStream;
      } else if (errno != EAGAIN && errno != EINTR) {
        return Failed();
      }
    }
    return Last = Outcome::Complete;
  }

  Outcome Failed() {
    Error = errno;
    return Last = Outcome::Failed;
  }

  Bytes Take(size_t count) {
    Bytes taken(Pending.begin(), Pending.begin() + static_cast<ptrdiff_t>(count));
    Pending.erase(Pending.begin(), Pending.begin() + static_cast<ptrdiff_t>(count));
    return taken;
  }

  // The header at the start of bytes, which hold one.
  static Network::SessionPacketHeader HeaderOf(const Bytes& bytes) {
    uint8_t header[Network::SessionPacketHeaderSize];
    std::memcpy(header, bytes.data(), sizeof header);
    return Network::DecodeSessionPacketHeader(header);
  }

  // The header and the payload it announces, taken only when complete.
  std::optional<Bytes> ReadWirePacket(Clock::time_point deadline) {
    if (Fill(Network::SessionPacketHeaderSize, deadline) != Outcome::Complete) {
      return std::nullopt;
    }
    const size_t size = Network::SessionPacketHeaderSize + HeaderOf(Pending).Length;
    if (Fill(size, deadline) != Outcome::Complete) {
      return std::nullopt;
    }
    return Take(size);
  }

  // What the last read that ended short saw: the bytes pending, then why it
  // ended.
  std::string DescribeUnfinished(Duration timeout) const {
    std::string text = Pending.empty() ? "no bytes" : Testing::Hex(Pending);
    switch (Last) {
      case Outcome::Complete:
        return text;
      case Outcome::EndOfStream:
        return text + " then the end of the stream";
      case Outcome::TimedOut:
        return text + " then nothing for " + std::to_string(timeout.count()) + " ms";
      case Outcome::Failed:
        return text + " then a receive error: " + std::strerror(Error);
    }
    return text;
  }

  std::unique_ptr<Network::StreamSocket> Stream;
  Descriptor Peer;
  Bytes Pending;  // received, not yet taken by a read
  Outcome Last = Outcome::Complete;
  int Error = 0;
};

}  // namespace NetworkTesting
