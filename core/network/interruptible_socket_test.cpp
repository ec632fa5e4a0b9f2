/*
 * Drives a stream socket from one end of a connected pair while the test plays the peer on the
 * other end with raw descriptor calls. Connect makes the pair and hands one end to the stream;
 * most tests then run over both a socket pair and loopback TCP. Calls expected to block run in a
 * BackgroundCall, given a second callable that would unblock them, while the test thread
 * interrupts, signals, sends or drains. The key rule under test is that one Interrupt leaves a
 * separate request for each direction, used up by the next wait there. The descriptor shortage
 * case runs in a child process.
 */
#include "network/interruptible_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/trace_testing.h"
#include "live_socket_set_internal.h"
#include "network/error_codes.h"
#include "network/socket.h"
#include "network/socket_descriptor.h"
#include "testing/socket_test_support.h"
#include "testing/trace_text_log.h"

namespace {

using NetworkTesting::BackgroundCall;
using NetworkTesting::ConnectedPair;
using NetworkTesting::Descriptor;
using NetworkTesting::PairKind;

// A stream over our end of a fresh pair, and the raw peer end.
struct Connection {
  std::unique_ptr<Network::InterruptibleSocket> Stream;
  Descriptor Peer;
};

// Stream stays null when the pair could not be made, so callers assert on it before using anything
// else.
Connection Connect(PairKind kind) {
  ConnectedPair pair = NetworkTesting::MakeConnectedPair(kind);
  Connection connection;
  if (pair.Ours.Get() == -1) {
    return connection;
  }
  connection.Stream = CreateInterruptibleSocket(pair.Ours.Get());
  // Released only after the stream exists: if the creation throws, the pair still owns the
  // descriptor, and two owners must not outlast this function.
  pair.Ours.Release();
  connection.Peer = std::move(pair.Peer);
  return connection;
}

// Answers -1 once Serialize has taken the descriptor away, which the serialize test relies on.
int DescriptorOf(Network::StreamSocket& stream) {
  return stream.GetImplementation()->GetDescriptor();
}

// More than a loopback connection buffers on both ends together.
constexpr size_t LargerThanTheTransportHolds = 32 << 20;

// The fixture holds no state; its parameter picks the transport, so each TEST_P body runs once for
// each pair kind.
class InterruptibleStream : public ::testing::TestWithParam<PairKind> {};

// With no prefix, the names from PairName alone tell the instances apart, so they must be distinct
// and made of characters googletest accepts.
INSTANTIATE_TEST_SUITE_P(, InterruptibleStream,
                         ::testing::Values(PairKind::SocketPair, PairKind::LoopbackTcp),
                         [](const auto& info) { return NetworkTesting::PairName(info.param); });

struct ReceiveCase {
  const char* Name;
  std::string Sent;     // what the peer sends before the receive
  bool PeerEnds;        // the peer then ends its sending direction
  bool InterruptFirst;  // a stop request is pending when the receive starts
  // The capacities of the two buffers; the first must be full before the second gets a byte.
  size_t Size1;
  size_t Size2;
  // True returns with whatever has come; false waits until both buffers are full, the stream ends
  // or an interrupt cuts the wait.
  bool Partial;
  // The count Receive answers, and also how long a prefix of Sent must be found in the buffers.
  size_t Expected;
};

// A pending interrupt does not hide bytes already there: with "abcd" sent and room for 10, the
// receive takes the 4 bytes, and only the wait for the other 6 meets the request, so it answers 4.
// End of stream cuts a receive short in the same way.
TEST_P(InterruptibleStream, ReceivePlacesAndCountsWhatCame) {
  const ReceiveCase cases[] = {
      {"exact, one buffer", "abcdefgh", false, false, 8, 0, false, 8},
      {"exact, two buffers", "abcdefghij", false, false, 4, 6, false, 10},
      {"only a second buffer", "abcde", false, false, 0, 5, false, 5},
      {"partial, part of the first buffer", "abcd", false, false, 10, 0, true, 4},
      {"partial, part of two buffers", "abc", false, false, 4, 6, true, 3},
      {"partial, across both buffers", "abcdef", false, false, 4, 6, true, 6},
      {"interrupted after some bytes", "abcd", false, true, 10, 0, false, 4},
      {"interrupted inside the second buffer", "abcdef", false, true, 4, 6, false, 6},
      {"interrupted before any byte", "", false, true, 10, 0, false, 0},
      {"end of stream after some bytes", "abcd", true, false, 10, 0, false, 4},
      {"end of stream in the second buffer", "abcdef", true, false, 4, 6, false, 6},
      {"end of stream at once", "", true, false, 10, 0, false, 0},
      {"nothing asked for", "abcd", false, false, 0, 0, false, 0},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Connection connection = Connect(GetParam());
    ASSERT_NE(connection.Stream, nullptr);
    ASSERT_TRUE(NetworkTesting::SendAll(connection.Peer.Get(), c.Sent.data(), c.Sent.size()));
    if (c.PeerEnds) {
      shutdown(connection.Peer.Get(), SHUT_WR);
    }
    // Every byte sent is there before the receive begins, so the cases do
    // not depend on how fast the transport is.
    ASSERT_TRUE(NetworkTesting::WaitUntilWaiting(DescriptorOf(*connection.Stream),
                                                 static_cast<int>(c.Sent.size())));
    if (c.InterruptFirst) {
      connection.Stream->Interrupt();
    }
    // The dots mark places not written. For "abc" into 4 and 6 the buffers end as "abc." and
    // "......", and the first 3 joined characters match. Had a byte gone to the second buffer too
    // early, a dot would land in the compared prefix.
    std::string first(c.Size1, '.');
    std::string second(c.Size2, '.');
    const size_t placed =
        connection.Stream->Receive(first.data(), c.Size1, second.data(), c.Size2, c.Partial);
    EXPECT_EQ(placed, c.Expected);
    const std::string expected = c.Sent.substr(0, c.Expected);
    EXPECT_EQ((first + second).substr(0, placed), expected);
  }
}

// Covers an empty buffer at each position, and a send of nothing at all, which must still answer
// true.
TEST_P(InterruptibleStream, SendWritesThreeBuffersAsOneStream) {
  struct SendCase {
    size_t Size1, Size2, Size3;
  };
  // The large payload fills the transport, so the send is cut into pieces at
  // arbitrary points and has to wait for room.
  const SendCase cases[] = {{6, 4, 4 << 20}, {0, 5, 0}, {3, 0, 7}, {1 << 20, 0, 1}, {0, 0, 9},
                            {0, 0, 0}};
  for (const SendCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Size1 << "+" << c.Size2 << "+" << c.Size3);
    Connection connection = Connect(GetParam());
    ASSERT_NE(connection.Stream, nullptr);
    std::string pieces[3] = {std::string(c.Size1, '\0'), std::string(c.Size2, '\0'),
                             std::string(c.Size3, '\0')};
    // The pattern runs on from one piece into the next (1, 10, 73, 2, 17 and so on, modulo 256),
    // so pieces sent in the wrong order or bytes sent twice show up as a mismatch.
    unsigned char next = 1;
    for (std::string& piece : pieces) {
      for (char& byte : piece) {
        byte = static_cast<char>(next);
        next = static_cast<unsigned char>(next * 7 + 3);
      }
    }
    const std::string whole = pieces[0] + pieces[1] + pieces[2];
    const int peer = connection.Peer.Get();
    // The reader has to run beside the send: with nobody draining the peer, a payload larger than
    // the transport holds would block Send for good.
    BackgroundCall<std::string> reader(
        [peer, &whole] { return NetworkTesting::ReceiveAll(peer, whole.size()); },
        [peer] { shutdown(peer, SHUT_RDWR); });
    EXPECT_TRUE(connection.Stream->Send(pieces[0].data(), c.Size1, pieces[1].data(), c.Size2,
                                        pieces[2].data(), c.Size3));
    const std::optional<std::string> received = reader.Finish();
    ASSERT_TRUE(received.has_value());
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
    // payload.
    EXPECT_TRUE(*received == whole) << "received " << received->size() << " of " << whole.size();
  }
}

// One Interrupt is followed through both directions: the receive uses up its own request, the
// small send uses none, and the large send uses up the other. After that both directions have to
// block again.
TEST_P(InterruptibleStream, InterruptBeforeAnyWaitFailsTheNextWaitOfEachDirectionOnly) {
  Connection connection = Connect(GetParam());
  ASSERT_NE(connection.Stream, nullptr);
  Network::StreamSocket& stream = *connection.Stream;
  stream.Interrupt();

  char byte[4];
  // The peer has sent nothing, so this receive has to wait, and the pending request ends that wait
  // with 0 bytes.
  EXPECT_EQ(stream.Receive(byte, sizeof byte, nullptr, 0, false), 0u);
  // A send that fits goes out without a wait and leaves the request pending.
  EXPECT_TRUE(stream.Send("x", 1, nullptr, 0, nullptr, 0));
  // At 32 MiB, and with the peer reading nothing yet, the send must run out of room and wait,
  // which is where it meets the request.
  const std::string large(LargerThanTheTransportHolds, 'y');
  EXPECT_FALSE(stream.Send(large.data(), large.size(), nullptr, 0, nullptr, 0));

  // The requests are consumed: the next waits block until the peer acts.
  const int peer = connection.Peer.Get();
  BackgroundCall<size_t> receive(
      [&] { return stream.Receive(byte, sizeof byte, nullptr, 0, false); },
      [&] { stream.Interrupt(); });
  // Gives a leftover request time to end the call. A slow thread start cannot fail the check,
  // since the call then still counts as running.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(receive.StillRunning());
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "abcd", 4));
  EXPECT_EQ(receive.Finish(), std::optional<size_t>(4));

  BackgroundCall<bool> send(
      [&] { return stream.Send(large.data(), large.size(), nullptr, 0, nullptr, 0); },
      [&] { stream.Interrupt(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(send.StillRunning());
  // Drains everything the two sends put on the stream; the second one ends.
  BackgroundCall<std::string> drain([peer] { return NetworkTesting::ReceiveToEnd(peer); },
                                    [peer] { shutdown(peer, SHUT_RDWR); });
  EXPECT_EQ(send.Finish(), std::optional<bool>(true));
  // ReceiveToEnd returns only at the end of the stream, so the sending direction has to be closed,
  // and only after the second send is done.
  stream.ShutdownSend();
  const std::optional<std::string> drained = drain.Finish();
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(drained->substr(0, 1), "x");
  // The interrupted send left some part of its payload on the stream, and how much depends on the
  // transport. The total is therefore not fixed, and only the first byte and the final full
  // payload are checked.
  EXPECT_TRUE(drained->ends_with(large));
}

// A single Interrupt has to reach two threads that already wait, one in each direction. The
// fallback here shuts the peer down, so that it does not depend on the call being tested.
TEST_P(InterruptibleStream, InterruptWakesBlockedSendAndReceive) {
  Connection connection = Connect(GetParam());
  ASSERT_NE(connection.Stream, nullptr);
  Network::StreamSocket& stream = *connection.Stream;
  char buffer[16];
  const std::string large(LargerThanTheTransportHolds, 'z');
  const int peer = connection.Peer.Get();
  BackgroundCall<size_t> receive(
      [&] { return stream.Receive(buffer, sizeof buffer, nullptr, 0, false); },
      [peer] { shutdown(peer, SHUT_RDWR); });
  BackgroundCall<bool> send(
      [&] { return stream.Send(large.data(), large.size(), nullptr, 0, nullptr, 0); },
      [peer] { shutdown(peer, SHUT_RDWR); });
  // Both threads should be inside their waits by now; otherwise the test would only repeat the
  // case of a request made beforehand.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(receive.StillRunning());
  ASSERT_TRUE(send.StillRunning());
  stream.Interrupt();
  EXPECT_EQ(receive.Finish(), std::optional<size_t>(0));
  EXPECT_EQ(send.Finish(), std::optional<bool>(false));
}

// A signal that a thread handles while it waits must not end the wait.
std::atomic<int> signalsHandled{0};
// Runs in signal context on the waiting thread, where little is allowed; a lock-free atomic add
// is.
void CountSignal(int) { signalsHandled.fetch_add(1); }

TEST_P(InterruptibleStream, WaitsGoOnAfterAHandledSignal) {
  struct sigaction handler {};
  // The flags stay zero, so SA_RESTART is off and a system call cut short by the signal fails with
  // EINTR. The stream itself has to take up the wait again.
  handler.sa_handler = CountSignal;
  sigemptyset(&handler.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);

  for (const bool receiving : {true, false}) {
    SCOPED_TRACE(receiving ? "receive" : "send");
    Connection connection = Connect(GetParam());
    ASSERT_NE(connection.Stream, nullptr);
    Network::StreamSocket& stream = *connection.Stream;
    const int peer = connection.Peer.Get();
    // Each size makes its direction block: the peer has not sent the 8 bytes yet, and 32 MiB does
    // not fit into the transport without a reader.
    const std::string payload(receiving ? 8 : LargerThanTheTransportHolds, 'p');
    std::string buffer(payload.size(), '\0');
    std::atomic<pthread_t> waiter{};
    Testing::Gate started;
    BackgroundCall<size_t> call(
        [&]() -> size_t {
          // Stored before the gate opens, so the test thread, which waits for the gate, never
          // signals an unset thread.
          waiter = pthread_self();
          started.Open();
          if (receiving) {
            return stream.Receive(buffer.data(), buffer.size(), nullptr, 0, false);
          }
          // The send's yes or no is turned into a byte count so that both directions share one
          // call type and one expected value.
          return stream.Send(payload.data(), payload.size(), nullptr, 0, nullptr, 0)
                     ? payload.size()
                     : 0;
        },
        [&] { stream.Interrupt(); });
    ASSERT_TRUE(started.WaitOpen());
    // Most signals find the thread inside its wait, which it reaches at once.
    const int before = signalsHandled.load();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pthread_kill(waiter.load(), SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Only growth is checked, not 20: a standard signal that arrives while the same one is pending
    // is merged with it.
    EXPECT_GT(signalsHandled.load(), before);
    EXPECT_TRUE(call.StillRunning());
    if (receiving) {
      ASSERT_TRUE(NetworkTesting::SendAll(peer, payload.data(), payload.size()));
      EXPECT_EQ(call.Finish(), std::optional<size_t>(payload.size()));
      EXPECT_TRUE(buffer == payload);
      continue;
    }
    // The reader starts only now, because draining earlier would have let the send finish before
    // the signals came.
    BackgroundCall<std::string> reader(
        [&] { return NetworkTesting::ReceiveAll(peer, payload.size()); },
        [peer] { shutdown(peer, SHUT_RDWR); });
    EXPECT_EQ(call.Finish(), std::optional<size_t>(payload.size()));
    // A send that gave up early leaves the reader short: the end of our
    // stream lets it return.
    stream.ShutdownSend();
    const std::optional<std::string> received = reader.Finish();
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(*received == payload);
  }
  // Signal actions belong to the whole process, so the earlier one is put back for the tests that
  // follow.
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_P(InterruptibleStream, IsRegisteredNonBlockingWhileItLives) {
  ConnectedPair pair = NetworkTesting::MakeConnectedPair(GetParam());
  // Released from the pair because the stream closes the descriptor when it dies; a second owner
  // would close that number again.
  const int fd = pair.Ours.Release();
  // Counts are compared with this value, so other sockets alive in the process do not matter.
  const size_t before = Network::ProcessLiveSocketSet().Count();
  {
    std::unique_ptr<Network::InterruptibleSocket> stream = CreateInterruptibleSocket(fd);
    EXPECT_EQ(Network::ProcessLiveSocketSet().Count(), before + 1);
    EXPECT_EQ(stream->GetType(), Network::SocketType::Tcp);
    EXPECT_EQ(DescriptorOf(*stream), fd);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // A connected stream has nothing to accept, so its implementation answers -1.
    EXPECT_EQ(stream->GetImplementation()->Accept(), -1);
    if (GetParam() == PairKind::LoopbackTcp) {
      int noDelay = 0;
      socklen_t length = sizeof noDelay;
      ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
      // No setter has been called yet, so it is the creation that turns Nagle's delay off.
      EXPECT_NE(noDelay, 0);
      EXPECT_TRUE(stream->SetNoDelay(false));
      EXPECT_TRUE(stream->SetKeepAlive());
      int keepAlive = 0;
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &length), 0);
      EXPECT_NE(keepAlive, 0);
    }
  }
  EXPECT_EQ(Network::ProcessLiveSocketSet().Count(), before);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the stream closes its descriptor";
}

// Follows the descriptor from the stream into the holder and out again, checking at each step who
// closes it.
TEST(InterruptibleSocket, SerializeHandsTheDescriptorOverAndLeavesADeadStream) {
  Connection connection = Connect(PairKind::SocketPair);
  ASSERT_NE(connection.Stream, nullptr);
  const int fd = DescriptorOf(*connection.Stream);
  // Stale content on purpose: the result must be the single byte 0x02, so Serialize replaces the
  // vector's content and does not append to it.
  std::vector<uint8_t> state = {9, 9, 9};
  std::unique_ptr<Network::SocketDescriptor> holder = CreateSocketDescriptor(-1);
  connection.Stream->Serialize(state, holder);
  EXPECT_EQ(state, std::vector<uint8_t>{0x02});
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(holder->IsValid());
  EXPECT_EQ(holder->Get(), fd);
  EXPECT_EQ(holder->Get64(), fd);

  Network::StreamSocket& dead = *connection.Stream;
  // From here the stream has no descriptor, and each call on it must fail or do nothing at once,
  // without blocking.
  EXPECT_EQ(DescriptorOf(dead), -1);
  EXPECT_FALSE(dead.Send("a", 1, nullptr, 0, nullptr, 0));
  char byte;
  EXPECT_EQ(dead.Receive(&byte, 1, nullptr, 0, true), 0u);
  EXPECT_FALSE(dead.SetNoDelay(true));
  dead.ShutdownSend();
  // Destroyed before the descriptor is used again, to show that the stream's destructor no longer
  // closes it.
  connection.Stream.reset();

  // The descriptor outlived the stream and still carries bytes.
  ASSERT_TRUE(NetworkTesting::SendAll(holder->Get(), "b", 1));
  EXPECT_EQ(NetworkTesting::ReceiveAll(connection.Peer.Get(), 1), "b");
  const int released = holder->Release();
  EXPECT_EQ(released, fd);
  EXPECT_FALSE(holder->IsValid());
  holder.reset();
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "a released descriptor is not closed";
  // After Release neither the holder nor the stream owns the number, so the test closes it.
  close(fd);
}

TEST(InterruptibleSocket, ShutdownSendEndsThePeersStream) {
  Connection connection = Connect(PairKind::LoopbackTcp);
  ASSERT_NE(connection.Stream, nullptr);
  ASSERT_TRUE(connection.Stream->Send("end", 3, nullptr, 0, nullptr, 0));
  connection.Stream->ShutdownSend();
  // Asks for 10 bytes although 3 were sent: the read can come back short only because the stream
  // has ended.
  EXPECT_EQ(NetworkTesting::ReceiveAll(connection.Peer.Get(), 10), "end");
}

// A failed send breaks the stream for sending, but a receiver that waits
// meanwhile goes on and gets what the peer still sends.
TEST(InterruptibleSocket, SendFailureWakesTheReceiverWhichReadsOn) {
  // Set up before the failing send so that its trace is caught; exactly one must have come by the
  // end.
  NetworkTesting::TraceTextLog traces;

  // On a socket pair the peer's SHUT_RD makes our very next send fail. TCP does not tell the other
  // side about it, so the failure would not be certain there.
  Connection connection = Connect(PairKind::SocketPair);
  ASSERT_NE(connection.Stream, nullptr);
  Network::StreamSocket& stream = *connection.Stream;
  const int peer = connection.Peer.Get();
  char buffer[10];
  BackgroundCall<size_t> receive(
      [&] { return stream.Receive(buffer, sizeof buffer, nullptr, 0, false); },
      [&] { stream.Interrupt(); });
  // Four of the ten bytes asked for, so the receive holds part of its data and still waits when
  // the send fails.
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "abcd", 4));
  // The peer reads no more: our next send fails and breaks the stream.
  shutdown(peer, SHUT_RD);
  EXPECT_FALSE(stream.Send("x", 1, nullptr, 0, nullptr, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(receive.StillRunning());
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "efghij", 6));
  EXPECT_EQ(receive.Finish(), std::optional<size_t>(10));
  EXPECT_EQ(std::string(buffer, sizeof buffer), "abcdefghij");

  const std::vector<NetworkTesting::TraceTextLog::Text> texts = traces.Take();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].Value, u"send() failed.");
  EXPECT_EQ(texts[0].Level, 1u);
  EXPECT_EQ(texts[0].Facility, 3u);
  EXPECT_EQ(texts[0].Code, 0u);
}

// An interrupt that no receive has seen yet survives a send that fails
// meanwhile: the receiver it was meant for returns instead of waiting on a
// peer that sends nothing.
TEST(InterruptibleSocket, InterruptBeforeASendFailureStillEndsTheNextReceive) {
  Connection connection = Connect(PairKind::SocketPair);
  ASSERT_NE(connection.Stream, nullptr);
  Network::StreamSocket& stream = *connection.Stream;
  const int peer = connection.Peer.Get();
  // Must come before the failing send: the request has to be pending already when the stream
  // breaks.
  stream.Interrupt();
  // The peer reads no more, but keeps its sending direction open.
  shutdown(peer, SHUT_RD);
  EXPECT_FALSE(stream.Send("x", 1, nullptr, 0, nullptr, 0));
  char buffer[4];
  BackgroundCall<size_t> receive(
      [&] { return stream.Receive(buffer, sizeof buffer, nullptr, 0, false); },
      [peer] { shutdown(peer, SHUT_WR); });
  // The peer sent nothing and has not ended its stream, so it is the pending request that yields
  // the 0.
  EXPECT_EQ(receive.Finish(), std::optional<size_t>(0));
}

// Without descriptors for the stopper's pipes the stream is not made, the
// caller keeps its descriptor and the first pipe is not leaked. Run in a
// child, whose descriptor limit it lowers; answers its exit code.
[[maybe_unused]] int CreateWithoutDescriptorsForTheStopper() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    // Each failing step answers a code of its own, 10 to 16, so the child's exit status names the
    // step.
    return 10;
  }
  // The limit is one above the highest number allowed. With fds[1] at 4 it is 68, and the loop
  // below fills at most 5 to 67, which keeps it short.
  const rlim_t limitValue = static_cast<rlim_t>(fds[1] + 64);
  const rlimit limit = {limitValue, limitValue};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 11;
  }
  std::vector<int> filler;
  for (int fd; (fd = dup(fds[0])) != -1;) {
    filler.push_back(fd);
  }
  // Three descriptors stay free: one pipe, and one end of a second.
  for (int i = 0; i < 3; ++i) {
    close(filler.back());
    filler.pop_back();
  }
  try {
    // The first pipe takes two of the three free descriptors, and the second pipe finds only one
    // and fails with EMFILE.
    CreateInterruptibleSocket(fds[0]);
    return 12;
  } catch (const Common::Error& error) {
    if (error.GetCode() != Network::ErrorSocketStopperCreate) {
      return 13;
    }
    // The outer code says which step failed; the errno behind it travels in the reason.
    const Common::Error reason = error.GetReason();
    const Common::ErrorNode* node = reason.GetNode();
    if (reason.GetCode() != Common::ErrnoErrorCode ||
        node->Kind->GetNumber(node, "code") != static_cast<uint64_t>(EMFILE)) {
      return 14;
    }
  }
  if (fcntl(fds[0], F_GETFD) == -1) {
    return 15;
  }
  int again[2];
  // The pipe and the dup together need all three descriptors that were free before, so this works
  // only if the failed creation gave its first pipe back.
  if (pipe(again) != 0 || dup(fds[0]) == -1) {
    return 16;
  }
  return 0;
}

TEST(InterruptibleSocketDeathTest, NoPipesForTheStopperFailsTheCreation) {
#if defined(TALVERN_SANITIZED) && !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the undefined-behaviour checks need descriptors of their own to look at "
                  "an object's type";
#else
  // A child takes the lowered limit with it when it ends. _Exit skips exit handlers and static
  // destructors, which would otherwise run with hardly a descriptor left.
  EXPECT_EXIT(std::_Exit(CreateWithoutDescriptorsForTheStopper()), testing::ExitedWithCode(0),
              "");
#endif
}

}  // namespace
