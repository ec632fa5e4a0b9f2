// What a TCP stream promises its users, checked from the outside: the bytes
// the peer reads raw, what a receive places and counts, how an interrupt or a
// failure reaches the waits of each direction, and the hand-over of the
// descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/interruptible_socket.h"
#include "network/socket.h"
#include "network/socket_descriptor.h"
#include "network/stream_socket.h"
#include "testing/gate.h"
#include "testing/socket_test_support.h"
#include "testing/trace_text_log.h"

namespace {

using NetworkTesting::BackgroundCall;
using NetworkTesting::Descriptor;
using NetworkTesting::PairKind;

// A stream over our end of a fresh connection, and the peer's raw end.
struct Link {
  std::unique_ptr<Network::InterruptibleSocket> Stream;
  Descriptor Peer;
  int Fd = -1;  // the stream's descriptor, borrowed

  explicit Link(PairKind kind) {
    NetworkTesting::ConnectedPair pair = NetworkTesting::MakeConnectedPair(kind);
    if (pair.Ours.Get() == -1) {
      return;
    }
    Fd = pair.Ours.Get();
    Stream = CreateInterruptibleSocket(Fd);
    pair.Ours.Release();
    Peer = std::move(pair.Peer);
  }
};

// More than both ends of a loopback connection buffer together, so that a
// send of it blocks until the peer reads.
constexpr size_t Blocking = 32 << 20;

// Bytes that differ from position to position and from buffer to buffer, so
// that a lost, doubled or swapped piece shows.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t value = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    value = value * 1103515245u + 12345u;
    byte = static_cast<char>(value >> 24);
  }
  return bytes;
}

// A page that the process may not touch: the kernel answers EFAULT for a
// transfer into or out of it, a failure that leaves the connection sound.
class ForbiddenPage {
 public:
  ForbiddenPage()
      : Page(mmap(nullptr, Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~ForbiddenPage() {
    if (Page != MAP_FAILED) {
      munmap(Page, Size);
    }
  }
  ForbiddenPage(const ForbiddenPage&) = delete;
  ForbiddenPage& operator=(const ForbiddenPage&) = delete;
  bool Valid() const { return Page != MAP_FAILED; }
  void* Get() const { return Page; }

 private:
  static constexpr size_t Size = 4096;
  void* Page;
};

using Traces = NetworkTesting::TraceTextLog;

// Checks that the first text traced is the transport's debug text for a
// failed operation; answers how many texts were traced.
size_t ExpectFirstTraceIs(Traces& traces, const std::u16string& text) {
  const std::vector<Traces::Text> texts = traces.Take();
  EXPECT_FALSE(texts.empty());
  if (texts.empty()) {
    return 0;
  }
  EXPECT_EQ(texts[0].Value, text);
  EXPECT_EQ(texts[0].Level, 1u);
  EXPECT_EQ(texts[0].Facility, 3u);
  EXPECT_EQ(texts[0].Code, 0u);
  return texts.size();
}

// A send that the peer, which reads nothing, makes wait; none when it had to
// be interrupted.
std::optional<bool> SendThatMustWait(Network::StreamSocket& stream) {
  static const std::string large(Blocking, 'w');
  BackgroundCall<bool> send(
      [&] { return stream.Send(large.data(), large.size(), nullptr, 0, nullptr, 0); },
      [&] { stream.Interrupt(); });
  return send.Finish();
}

class StreamContract : public ::testing::TestWithParam<PairKind> {};

INSTANTIATE_TEST_SUITE_P(, StreamContract,
                         ::testing::Values(PairKind::SocketPair, PairKind::LoopbackTcp),
                         [](const auto& info) { return NetworkTesting::PairName(info.param); });

TEST_P(StreamContract, SendPutsTheThreeBuffersOnTheStreamBackToBack) {
  struct Case {
    size_t Size1, Size2, Size3;
  };
  constexpr size_t Big = (1 << 20) + 3;
  // The large buffers overflow the transport, so the sends are cut at
  // arbitrary points inside and between the buffers and must go on from there.
  const Case cases[] = {{1, 0, 0},   {0, 1, 0},       {0, 0, 1},     {3, 4, 5},
                        {5, 0, 7},   {Big, 0, Big},   {0, Big, 0},   {Big, Big, Big},
                        {1, Big, 1}, {Big, 1, 3 * Big}, {6, 6, 4 * Big}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Size1 << " + " << c.Size2 << " + " << c.Size3);
    Link link(GetParam());
    ASSERT_NE(link.Stream, nullptr);
    const std::string pieces[3] = {Pattern(c.Size1, 1), Pattern(c.Size2, 2), Pattern(c.Size3, 3)};
    const auto data = [](const std::string& piece) -> const void* {
      return piece.empty() ? nullptr : piece.data();
    };
    const int peer = link.Peer.Get();
    BackgroundCall<std::string> reader([peer] { return NetworkTesting::ReceiveToEnd(peer); },
                                       [peer] { shutdown(peer, SHUT_RDWR); });
    EXPECT_TRUE(link.Stream->Send(data(pieces[0]), c.Size1, data(pieces[1]), c.Size2,
                                  data(pieces[2]), c.Size3));
    link.Stream->ShutdownSend();
    const std::optional<std::string> received = reader.Finish();
    ASSERT_TRUE(received.has_value());
    const std::string whole = pieces[0] + pieces[1] + pieces[2];
    EXPECT_EQ(received->size(), whole.size());
    EXPECT_TRUE(*received == whole) << "the bytes differ";
  }
}

TEST_P(StreamContract, AnEmptySendIsTrueAndSendsNothing) {
  Link link(GetParam());
  ASSERT_NE(link.Stream, nullptr);
  EXPECT_TRUE(link.Stream->Send(nullptr, 0, nullptr, 0, nullptr, 0));
  ASSERT_TRUE(link.Stream->Send(nullptr, 0, "z", 1, nullptr, 0));
  link.Stream->ShutdownSend();
  EXPECT_EQ(NetworkTesting::ReceiveAll(link.Peer.Get(), 8), "z");
}

// Without MSG_NOSIGNAL (or an ignored SIGPIPE) a send to a closed peer would
// end the whole process here.
TEST_P(StreamContract, SendToAClosedPeerFailsWithoutASignal) {
  Traces traces;
  Link link(GetParam());
  ASSERT_NE(link.Stream, nullptr);
  link.Peer.Reset();
  const std::string chunk(1 << 16, 'c');
  bool failed = false;
  // TCP may take the first sends before the peer's reset comes back.
  for (int i = 0; i < 64 && !failed; ++i) {
    failed = !link.Stream->Send(chunk.data(), chunk.size(), nullptr, 0, nullptr, 0);
    if (!failed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(failed);
  // The receive direction sees the real state: the stream has ended or failed.
  char byte;
  Network::StreamSocket& stream = *link.Stream;
  BackgroundCall<size_t> receive([&] { return stream.Receive(&byte, 1, nullptr, 0, false); },
                                 [&] { stream.Interrupt(); });
  EXPECT_EQ(receive.Finish(), std::optional<size_t>(0));
  // TCP may trace the failed receive after it.
  EXPECT_GE(ExpectFirstTraceIs(traces, u"send() failed."), 1u);
}

enum class Ending { None, PeerEnds, Interrupt };

struct ReceiveCase {
  const char* Name;
  size_t Size1, Size2;
  bool Partial;
  std::string Before;               // waiting before the receive starts
  std::vector<std::string> Pieces;  // sent while it runs, each taken before the next
  Ending End;                       // what happens after the last piece
  size_t Expected;
};

TEST_P(StreamContract, ReceiveFillsBothBuffersAndCountsEveryBytePlaced) {
  using E = Ending;
  const ReceiveCase cases[] = {
      {"one buffer, in pieces", 10, 0, false, "", {"ab", "cde", "fghij"}, E::None, 10},
      {"pieces across the two buffers", 4, 6, false, "", {"abc", "defg", "hij"}, E::None, 10},
      {"first buffer exactly, then the second", 4, 6, false, "", {"abcd", "efghij"}, E::None, 10},
      {"byte by byte", 3, 3, false, "", {"a", "b", "c", "d", "e", "f"}, E::None, 6},
      {"only a second buffer", 0, 5, false, "", {"ab", "cde"}, E::None, 5},
      {"some waiting, the rest later", 4, 6, false, "ab", {"cdefgh", "ij"}, E::None, 10},
      {"more waiting than asked", 4, 6, false, "abcdefghijkl", {}, E::None, 10},
      {"end of stream in the first buffer", 6, 4, false, "", {"ab", "c"}, E::PeerEnds, 3},
      {"end of stream in the second buffer", 2, 6, false, "", {"abc", "d"}, E::PeerEnds, 4},
      {"end of stream with the first buffer full", 4, 4, false, "abcd", {}, E::PeerEnds, 4},
      {"end of stream at once", 4, 4, false, "", {}, E::PeerEnds, 0},
      {"interrupted in the first buffer", 8, 0, false, "", {"abc"}, E::Interrupt, 3},
      {"interrupted in the second buffer", 3, 5, false, "", {"abcd"}, E::Interrupt, 4},
      {"interrupted with the first buffer full", 4, 6, false, "ab", {"cd"}, E::Interrupt, 4},
      {"interrupted before any byte", 4, 4, false, "", {}, E::Interrupt, 0},
      {"partial, waits for the first bytes", 8, 0, true, "", {"abc"}, E::None, 3},
      {"partial, part of the first of two", 4, 6, true, "", {"ab"}, E::None, 2},
      {"partial, across both buffers", 4, 6, true, "abcdef", {}, E::None, 6},
      {"partial, more waiting than asked", 4, 6, true, "abcdefghijkl", {}, E::None, 10},
      {"partial, one buffer, more waiting", 4, 0, true, "abcdefgh", {}, E::None, 4},
      {"partial, only a second buffer", 0, 5, true, "abc", {}, E::None, 3},
      {"partial, end of stream", 4, 0, true, "", {}, E::PeerEnds, 0},
      {"partial, interrupted", 4, 4, true, "", {}, E::Interrupt, 0},
      {"nothing asked for", 0, 0, false, "abc", {}, E::None, 0},
      {"nothing asked for, partial", 0, 0, true, "abc", {}, E::None, 0},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Link link(GetParam());
    ASSERT_NE(link.Stream, nullptr);
    Network::StreamSocket& stream = *link.Stream;
    const int peer = link.Peer.Get();
    ASSERT_TRUE(NetworkTesting::SendAll(peer, c.Before.data(), c.Before.size()));
    ASSERT_TRUE(NetworkTesting::WaitUntilWaiting(link.Fd, static_cast<int>(c.Before.size())));

    std::string first(c.Size1, '.');
    std::string second(c.Size2, '.');
    BackgroundCall<size_t> receive(
        [&] { return stream.Receive(first.data(), c.Size1, second.data(), c.Size2, c.Partial); },
        [&] { stream.Interrupt(); });
    std::string sent = c.Before;
    for (const std::string& piece : c.Pieces) {
      ASSERT_TRUE(NetworkTesting::SendAll(peer, piece.data(), piece.size()));
      sent += piece;
      // The receive takes each piece with a read of its own.
      EXPECT_TRUE(NetworkTesting::WaitUntilWaiting(link.Fd, 0));
    }
    if (c.End == Ending::PeerEnds) {
      shutdown(peer, SHUT_WR);
    } else if (c.End == Ending::Interrupt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(receive.StillRunning());
      EXPECT_TRUE(stream.Interrupt());
    }
    const std::optional<size_t> placed = receive.Finish();
    ASSERT_TRUE(placed.has_value()) << "the receive did not return by itself";
    EXPECT_EQ(*placed, c.Expected);

    // The bytes are where they belong, and nothing past the count was written.
    std::string expectedFirst = sent.substr(0, std::min(c.Expected, c.Size1));
    expectedFirst.resize(c.Size1, '.');
    std::string expectedSecond = c.Expected > c.Size1 ? sent.substr(c.Size1, c.Expected - c.Size1)
                                                      : std::string();
    expectedSecond.resize(c.Size2, '.');
    EXPECT_EQ(first, expectedFirst);
    EXPECT_EQ(second, expectedSecond);

    // No byte that was not placed was taken from the stream.
    const std::string rest = sent.size() > c.Expected ? sent.substr(c.Expected) : std::string();
    if (!rest.empty()) {
      std::string leftover(rest.size(), '.');
      EXPECT_EQ(stream.Receive(leftover.data(), leftover.size(), nullptr, 0, true), rest.size());
      EXPECT_EQ(leftover, rest);
    }
  }
}

TEST_P(StreamContract, ALargeReceiveTakesExactlyWhatBothBuffersHold) {
  Link link(GetParam());
  ASSERT_NE(link.Stream, nullptr);
  const size_t size1 = (1 << 20) + 7;
  const size_t size2 = (2 << 20) - 3;
  const std::string sent = Pattern(size1 + size2 + 5, 9);
  const int peer = link.Peer.Get();
  BackgroundCall<bool> writer([&] { return NetworkTesting::SendAll(peer, sent.data(), sent.size()); },
                              [peer] { shutdown(peer, SHUT_RDWR); });
  std::string first(size1, '.');
  std::string second(size2, '.');
  EXPECT_EQ(link.Stream->Receive(first.data(), size1, second.data(), size2, false), size1 + size2);
  EXPECT_EQ(writer.Finish(), std::optional<bool>(true));
  EXPECT_TRUE(first == sent.substr(0, size1)) << "the first buffer differs";
  EXPECT_TRUE(second == sent.substr(size1, size2)) << "the second buffer differs";
  char tail[8] = {};
  EXPECT_EQ(link.Stream->Receive(tail, sizeof tail, nullptr, 0, true), 5u);
  EXPECT_EQ(std::string(tail, 5), sent.substr(size1 + size2));
}

// Both directions at full speed at once: the two directions' waits do not
// disturb each other.
TEST_P(StreamContract, FullDuplexTransfersArriveWhole) {
  Link link(GetParam());
  ASSERT_NE(link.Stream, nullptr);
  Network::StreamSocket& stream = *link.Stream;
  const int peer = link.Peer.Get();
  const std::string outgoing = Pattern(8 << 20, 4);
  const std::string incoming = Pattern(8 << 20, 5);
  BackgroundCall<std::string> peerReads([peer] { return NetworkTesting::ReceiveToEnd(peer); },
                                        [peer] { shutdown(peer, SHUT_RDWR); });
  BackgroundCall<bool> peerWrites(
      [&] { return NetworkTesting::SendAll(peer, incoming.data(), incoming.size()); },
      [peer] { shutdown(peer, SHUT_RDWR); });
  std::string received(incoming.size(), '\0');
  BackgroundCall<size_t> ourReceive(
      [&] {
        // Two halves, to take the stream in both buffers.
        const size_t half = received.size() / 2;
        return stream.Receive(received.data(), half, received.data() + half,
                              received.size() - half, false);
      },
      [&] { stream.Interrupt(); });
  EXPECT_TRUE(stream.Send(outgoing.data(), 1000, outgoing.data() + 1000, outgoing.size() - 2000,
                          outgoing.data() + outgoing.size() - 1000, 1000));
  stream.ShutdownSend();
  EXPECT_EQ(ourReceive.Finish(), std::optional<size_t>(incoming.size()));
  EXPECT_EQ(peerWrites.Finish(), std::optional<bool>(true));
  const std::optional<std::string> peerGot = peerReads.Finish();
  ASSERT_TRUE(peerGot.has_value());
  EXPECT_TRUE(*peerGot == outgoing) << "the peer got " << peerGot->size() << " bytes";
  EXPECT_TRUE(received == incoming) << "we got other bytes";
}

// However an interrupt meets the receive (before its wait or during it), it
// ends that receive and is then gone.
TEST_P(StreamContract, EveryInterruptEndsExactlyOneWait) {
  Link link(GetParam());
  ASSERT_NE(link.Stream, nullptr);
  Network::StreamSocket& stream = *link.Stream;
  const int peer = link.Peer.Get();
  char buffer[4];
  for (int i = 0; i < 200; ++i) {
    BackgroundCall<size_t> receive(
        [&] { return stream.Receive(buffer, sizeof buffer, nullptr, 0, i % 2 == 0); },
        [peer] { shutdown(peer, SHUT_RDWR); });
    if (i % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(stream.Interrupt());
    ASSERT_EQ(receive.Finish(), std::optional<size_t>(0)) << "round " << i;
  }
  BackgroundCall<size_t> receive(
      [&] { return stream.Receive(buffer, sizeof buffer, nullptr, 0, false); },
      [&] { stream.Interrupt(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(receive.StillRunning()) << "an interrupt was left over";
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "done", 4));
  EXPECT_EQ(receive.Finish(), std::optional<size_t>(4));
}

TEST_P(StreamContract, OneInterruptWakesEveryBlockedDirection) {
  struct Case {
    bool Receiving, Sending;
  };
  const Case cases[] = {{true, false}, {false, true}, {true, true}};
  const std::string large(Blocking, 'l');
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "receiving " << c.Receiving << ", sending " << c.Sending);
    Link link(GetParam());
    ASSERT_NE(link.Stream, nullptr);
    Network::StreamSocket& stream = *link.Stream;
    const int peer = link.Peer.Get();
    char buffer[8];
    std::optional<BackgroundCall<size_t>> receive;
    std::optional<BackgroundCall<bool>> send;
    if (c.Receiving) {
      receive.emplace([&] { return stream.Receive(buffer, sizeof buffer, nullptr, 0, true); },
                      [peer] { shutdown(peer, SHUT_RDWR); });
    }
    if (c.Sending) {
      send.emplace([&] { return stream.Send(large.data(), large.size(), nullptr, 0, nullptr, 0); },
                   [peer] { shutdown(peer, SHUT_RDWR); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(stream.Interrupt());
    if (receive) {
      EXPECT_EQ(receive->Finish(), std::optional<size_t>(0));
    }
    if (send) {
      EXPECT_EQ(send->Finish(), std::optional<bool>(false));
    }
    // A direction that was not waiting keeps its request for its next wait.
    if (!c.Receiving) {
      BackgroundCall<size_t> next(
          [&] { return stream.Receive(buffer, sizeof buffer, nullptr, 0, true); },
          [peer] { shutdown(peer, SHUT_RDWR); });
      EXPECT_EQ(next.Finish(), std::optional<size_t>(0));
    }
    if (!c.Sending) {
      BackgroundCall<bool> next(
          [&] { return stream.Send(large.data(), large.size(), nullptr, 0, nullptr, 0); },
          [peer] { shutdown(peer, SHUT_RDWR); });
      EXPECT_EQ(next.Finish(), std::optional<bool>(false));
    }
  }
}

// A stop request waits in each direction for the next wait of that direction,
// and an operation that needs no wait leaves it there.
TEST_P(StreamContract, StopRequestsAreStickyPerDirectionAndTakenOnlyByAWait) {
  Link link(GetParam());
  ASSERT_NE(link.Stream, nullptr);
  Network::StreamSocket& stream = *link.Stream;
  const int peer = link.Peer.Get();
  EXPECT_TRUE(stream.Interrupt());
  EXPECT_TRUE(stream.Interrupt());  // still one request per direction

  ASSERT_TRUE(NetworkTesting::SendAll(peer, "abc", 3));
  ASSERT_TRUE(NetworkTesting::WaitUntilWaiting(link.Fd, 3));
  char buffer[4] = {};
  EXPECT_EQ(stream.Receive(buffer, 3, nullptr, 0, false), 3u);
  EXPECT_TRUE(stream.Send("x", 1, nullptr, 0, nullptr, 0));

  // The first wait of each direction takes its request.
  EXPECT_EQ(stream.Receive(buffer, sizeof buffer, nullptr, 0, false), 0u);
  const std::string large(Blocking, 'y');
  EXPECT_FALSE(stream.Send(large.data(), large.size(), nullptr, 0, nullptr, 0));

  // Then waits block again until the peer acts.
  BackgroundCall<size_t> receive(
      [&] { return stream.Receive(buffer, sizeof buffer, nullptr, 0, false); },
      [&] { stream.Interrupt(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(receive.StillRunning());
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "wxyz", 4));
  EXPECT_EQ(receive.Finish(), std::optional<size_t>(4));
  EXPECT_EQ(std::string(buffer, 4), "wxyz");

  BackgroundCall<bool> send(
      [&] { return stream.Send(large.data(), large.size(), nullptr, 0, nullptr, 0); },
      [peer] { shutdown(peer, SHUT_RDWR); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(send.StillRunning());
  EXPECT_TRUE(stream.Interrupt());
  EXPECT_EQ(send.Finish(), std::optional<bool>(false));
}

// A stream over a fresh connection of the parameter's kind, a page whose
// bytes the kernel may not read or write (a transfer from or into it fails
// with EFAULT, leaving the connection sound) and the texts traced meanwhile.
class StreamFailure : public ::testing::TestWithParam<PairKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Forbidden.Valid());
    ASSERT_NE(Connection.Stream, nullptr);
  }

  ForbiddenPage Forbidden;
  Traces Texts;
  Link Connection{GetParam()};
  Network::StreamSocket& Stream() { return *Connection.Stream; }
  int Peer() const { return Connection.Peer.Get(); }
};

INSTANTIATE_TEST_SUITE_P(, StreamFailure,
                         ::testing::Values(PairKind::SocketPair, PairKind::LoopbackTcp),
                         [](const auto& info) { return NetworkTesting::PairName(info.param); });

// A send that fails breaks the stream for writing: every later send that has
// to wait fails at once. A reader is only woken; it reads on and sees what the
// connection really holds.
TEST_P(StreamFailure, AFailedSendFailsLaterWritersAndOnlyWakesTheReader) {
  Network::StreamSocket& stream = Stream();
  const int peer = Peer();
  char buffer[8] = {};
  BackgroundCall<size_t> receive(
      [&] { return stream.Receive(buffer, 4, nullptr, 0, false); }, [&] { stream.Interrupt(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(receive.StillRunning());

  EXPECT_FALSE(stream.Send(Forbidden.Get(), 16, nullptr, 0, nullptr, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(receive.StillRunning()) << "the reader must go on waiting for data";
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "abcd", 4));
  EXPECT_EQ(receive.Finish(), std::optional<size_t>(4));
  EXPECT_EQ(std::string(buffer, 4), "abcd");

  // The peer reads nothing: the send meets a full transport and must not wait.
  EXPECT_EQ(SendThatMustWait(stream), std::optional<bool>(false)) << "none: the send waited";

  ASSERT_TRUE(NetworkTesting::SendAll(peer, "ef", 2));
  shutdown(peer, SHUT_WR);
  BackgroundCall<size_t> tail(
      [&] { return stream.Receive(buffer, sizeof buffer, nullptr, 0, false); },
      [&] { stream.Interrupt(); });
  EXPECT_EQ(tail.Finish(), std::optional<size_t>(2));
  EXPECT_EQ(std::string(buffer, 2), "ef");

  EXPECT_EQ(ExpectFirstTraceIs(Texts, u"send() failed."), 1u);
}

TEST_P(StreamFailure, AFailedReceiveBreaksTheStreamForWriters) {
  Network::StreamSocket& stream = Stream();
  const int peer = Peer();
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "abcd", 4));
  ASSERT_TRUE(NetworkTesting::WaitUntilWaiting(Connection.Fd, 4));
  EXPECT_EQ(stream.Receive(Forbidden.Get(), 4, nullptr, 0, false), 0u);

  EXPECT_EQ(SendThatMustWait(stream), std::optional<bool>(false)) << "none: the send waited";

  // Reading goes on: the bytes that the failed read could not place are there.
  char buffer[4] = {};
  EXPECT_EQ(stream.Receive(buffer, sizeof buffer, nullptr, 0, false), 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");

  EXPECT_EQ(ExpectFirstTraceIs(Texts, u"recv() failed."), 1u);
}

// An interrupt asked for before a send failed still ends the next receive
// that waits: the failure must not swallow it, or a thread that stops its
// reader would wait for it for good.
TEST_P(StreamFailure, AFailedSendKeepsAPendingInterruptForTheReader) {
  Network::StreamSocket& stream = Stream();
  EXPECT_TRUE(stream.Interrupt());
  EXPECT_FALSE(stream.Send(Forbidden.Get(), 16, nullptr, 0, nullptr, 0));
  char buffer[4];
  BackgroundCall<size_t> receive(
      [&] { return stream.Receive(buffer, sizeof buffer, nullptr, 0, false); },
      [&] { stream.Interrupt(); });
  EXPECT_EQ(receive.Finish(), std::optional<size_t>(0)) << "none: the interrupt was lost";
}

std::atomic<int> signalsCaught{0};
void CatchSignal(int) { signalsCaught.fetch_add(1); }

// A handled signal interrupts the poll of a wait; the wait goes on.
TEST_P(StreamContract, AHandledSignalDoesNotEndAWait) {
  struct sigaction handler {};
  handler.sa_handler = CatchSignal;  // no SA_RESTART
  sigemptyset(&handler.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &handler, &previous), 0);
  for (const bool receiving : {true, false}) {
    SCOPED_TRACE(receiving ? "receive" : "send");
    Link link(GetParam());
    ASSERT_NE(link.Stream, nullptr);
    Network::StreamSocket& stream = *link.Stream;
    const int peer = link.Peer.Get();
    const std::string payload = receiving ? std::string("signal") : std::string(Blocking, 's');
    std::string buffer(payload.size(), '\0');
    std::atomic<pthread_t> waiter{};
    Testing::Gate started;
    BackgroundCall<bool> call(
        [&] {
          waiter = pthread_self();
          started.Open();
          return receiving ? stream.Receive(buffer.data(), buffer.size(), nullptr, 0, false) ==
                                 payload.size()
                           : stream.Send(payload.data(), payload.size(), nullptr, 0, nullptr, 0);
        },
        [&] { stream.Interrupt(); });
    ASSERT_TRUE(started.WaitOpen());
    const int before = signalsCaught.load();
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      pthread_kill(waiter.load(), SIGUSR2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(signalsCaught.load(), before);
    EXPECT_TRUE(call.StillRunning());
    if (receiving) {
      ASSERT_TRUE(NetworkTesting::SendAll(peer, payload.data(), payload.size()));
      EXPECT_EQ(call.Finish(), std::optional<bool>(true));
      EXPECT_EQ(buffer, payload);
    } else {
      BackgroundCall<std::string> drain([peer] { return NetworkTesting::ReceiveToEnd(peer); },
                                        [peer] { shutdown(peer, SHUT_RDWR); });
      EXPECT_EQ(call.Finish(), std::optional<bool>(true));
      stream.ShutdownSend();
      const std::optional<std::string> drained = drain.Finish();
      ASSERT_TRUE(drained.has_value());
      EXPECT_TRUE(*drained == payload);
    }
  }
  sigaction(SIGUSR2, &previous, nullptr);
}

TEST_P(StreamContract, ShutdownSendEndsOnlyOurDirection) {
  Link link(GetParam());
  ASSERT_NE(link.Stream, nullptr);
  Network::StreamSocket& stream = *link.Stream;
  const int peer = link.Peer.Get();
  ASSERT_TRUE(stream.Send("last", 4, nullptr, 0, nullptr, 0));
  stream.ShutdownSend();
  EXPECT_EQ(NetworkTesting::ReceiveAll(peer, 16), "last");  // then the end of the stream
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "back", 4));
  char buffer[4];
  EXPECT_EQ(stream.Receive(buffer, sizeof buffer, nullptr, 0, false), 4u);
  EXPECT_EQ(std::string(buffer, 4), "back");
  EXPECT_FALSE(stream.Send("more", 4, nullptr, 0, nullptr, 0));
}

TEST_P(StreamContract, SerializeHandsTheDescriptorOverAndLeavesAStreamThatFails) {
  Link link(GetParam());
  ASSERT_NE(link.Stream, nullptr);
  Network::StreamSocket& stream = *link.Stream;
  const int peer = link.Peer.Get();
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "p", 1));
  ASSERT_TRUE(NetworkTesting::WaitUntilWaiting(link.Fd, 1));

  // The holder held another descriptor before; it goes with the old holder.
  int spare[2];
  ASSERT_EQ(pipe2(spare, O_CLOEXEC), 0);
  Descriptor spareWrite(spare[1]);
  std::unique_ptr<Network::SocketDescriptor> holder = CreateSocketDescriptor(spare[0]);
  std::vector<uint8_t> state = {7, 7, 7, 7, 7};
  stream.Serialize(state, holder);
  EXPECT_EQ(state, std::vector<uint8_t>{0x02});
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(holder->IsValid());
  EXPECT_EQ(holder->Get(), link.Fd);
  EXPECT_EQ(fcntl(spare[0], F_GETFD), -1) << "the descriptor the holder held before leaked";

  ASSERT_NE(stream.GetImplementation(), nullptr);
  EXPECT_EQ(stream.GetImplementation()->GetDescriptor(), -1);
  EXPECT_EQ(stream.GetType(), Network::SocketType::Tcp);
  EXPECT_FALSE(stream.Send("s", 1, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(stream.Send(nullptr, 0, nullptr, 0, nullptr, 0));
  char byte = '.';
  EXPECT_EQ(stream.Receive(&byte, 1, nullptr, 0, true), 0u);
  EXPECT_EQ(stream.Receive(&byte, 1, nullptr, 0, false), 0u);
  EXPECT_EQ(byte, '.');
  EXPECT_FALSE(stream.SetNoDelay(true));
  EXPECT_FALSE(stream.SetKeepAlive());
  EXPECT_TRUE(stream.Interrupt());
  stream.ShutdownSend();  // touches nothing: the descriptor is not the stream's
  link.Stream.reset();    // closes its own pipes only

  const int handed = holder->Get();
  ASSERT_NE(fcntl(handed, F_GETFD), -1) << "the stream closed the descriptor it handed over";
  EXPECT_EQ(NetworkTesting::ReceiveAll(handed, 1), "p");
  ASSERT_TRUE(NetworkTesting::SendAll(handed, "m", 1));
  EXPECT_EQ(NetworkTesting::ReceiveAll(peer, 1), "m");
  char none;
  EXPECT_EQ(recv(peer, &none, 1, MSG_DONTWAIT), -1) << "the peer saw the end of the stream";
  EXPECT_EQ(errno, EAGAIN);
}

TEST_P(StreamContract, TakesTheDescriptorNonBlockingAndClosesItOnce) {
  NetworkTesting::ConnectedPair pair = NetworkTesting::MakeConnectedPair(GetParam());
  const int fd = pair.Ours.Get();
  ASSERT_NE(fd, -1);
  ASSERT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  std::unique_ptr<Network::InterruptibleSocket> stream = CreateInterruptibleSocket(fd);
  pair.Ours.Release();
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(stream->GetType(), Network::SocketType::Tcp);
  EXPECT_EQ(static_cast<uint32_t>(stream->GetType()), 2u);
  Socket* implementation = stream->GetImplementation();
  ASSERT_NE(implementation, nullptr);
  EXPECT_EQ(implementation->GetDescriptor(), fd);
  EXPECT_EQ(implementation->Accept(), -1);
  ASSERT_TRUE(stream->Send("ok", 2, nullptr, 0, nullptr, 0));
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 2), "ok");

  // Closing through the owner leaves a stream that fails and closes nothing
  // again when it goes (a second close of the descriptor would abort).
  implementation->Close();
  EXPECT_EQ(implementation->GetDescriptor(), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(stream->Send("x", 1, nullptr, 0, nullptr, 0));
  char byte;
  EXPECT_EQ(stream->Receive(&byte, 1, nullptr, 0, true), 0u);
  stream.reset();
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 1), "");
}

TEST(StreamContractOptions, NoDelayAndKeepAliveReachTheTcpSocket) {
  Link link(PairKind::LoopbackTcp);
  ASSERT_NE(link.Stream, nullptr);
  const auto option = [&](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(link.Fd, level, name, &value, &length), 0);
    return value;
  };
  EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0) << "no-delay is on from the start";
  struct Step {
    bool On;
    bool ExpectOn;
  };
  const Step steps[] = {{false, false}, {false, false}, {true, true}, {false, false}, {true, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.On);
    EXPECT_TRUE(link.Stream->SetNoDelay(step.On));
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY) != 0, step.ExpectOn);
  }
  ASSERT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_TRUE(link.Stream->SetKeepAlive());
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_TRUE(link.Stream->SetKeepAlive());
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(StreamContractOptions, NoDelayIsRefusedWhereTheTransportHasNone) {
  Link link(PairKind::SocketPair);
  ASSERT_NE(link.Stream, nullptr);
  EXPECT_FALSE(link.Stream->SetNoDelay(true));
  EXPECT_FALSE(link.Stream->SetNoDelay(false));
  // The stream works all the same.
  ASSERT_TRUE(link.Stream->Send("u", 1, nullptr, 0, nullptr, 0));
  EXPECT_EQ(NetworkTesting::ReceiveAll(link.Peer.Get(), 1), "u");
}

// Interrupts with nobody waiting pile up wake-up bytes; a blocking self-pipe
// would hold the interrupting thread once it is full. The child gives up
// after a while.
TEST(StreamContractDeathTest, InterruptNeverBlocks) {
  EXPECT_EXIT(
      {
        alarm(10);
        Link link(PairKind::SocketPair);
        if (link.Stream == nullptr) {
          std::_Exit(2);
        }
        for (int i = 0; i < 200000; ++i) {
          link.Stream->Interrupt();
        }
        char byte;
        // All of them are one request, which the first wait takes.
        const bool stopped = link.Stream->Receive(&byte, 1, nullptr, 0, false) == 0;
        const bool sent = NetworkTesting::SendAll(link.Peer.Get(), "a", 1);
        const bool received = link.Stream->Receive(&byte, 1, nullptr, 0, false) == 1;
        std::_Exit(stopped && sent && received ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
