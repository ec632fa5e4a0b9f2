#include "network/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "network/socket_descriptor.h"
#include "testing/pipe_test_support.h"
#include "testing/socket_test_support.h"

namespace {

using Network::PipeObjectType;
using NetworkTesting::BackgroundCall;
using NetworkTesting::MakePipePair;
using NetworkTesting::PipePair;

// More than a unix-domain connection buffers on both ends together.
constexpr size_t LargerThanTheTransportHolds = 32 << 20;

TEST(Pipe, ReceiveIsAllOrNothing) {
  PipePair pair = MakePipePair();
  ASSERT_NE(pair.Ours, nullptr);
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), "abcdefg", 7));
  char buffer[4];
  EXPECT_EQ(pair.Ours->Receive(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  // Three bytes, then the end of the stream: the four asked for never come.
  shutdown(pair.Peer.Get(), SHUT_WR);
  EXPECT_EQ(pair.Ours->Receive(buffer, 4), 0u);
  // The end of the stream broke the pipe for sending.
  EXPECT_FALSE(pair.Ours->Send("x", 1));
}

TEST(Pipe, SendDeliversEveryByteOfALargeBuffer) {
  PipePair pair = MakePipePair();
  ASSERT_NE(pair.Ours, nullptr);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7);
  }
  const int peer = pair.Peer.Get();
  BackgroundCall<std::string> reader([&] { return NetworkTesting::ReceiveAll(peer, data.size()); },
                                     [&] { shutdown(peer, SHUT_RDWR); });
  EXPECT_TRUE(pair.Ours->Send(data.data(), data.size()));
  EXPECT_EQ(reader.Finish(), std::optional<std::string>(data));
}

TEST(Pipe, RefusesWhatItCannotSend) {
  PipePair pair = MakePipePair();
  ASSERT_NE(pair.Ours, nullptr);
  EXPECT_FALSE(pair.Ours->Send(nullptr, 1));
  EXPECT_FALSE(pair.Ours->Send("x", 0));
  pair.Ours->Shutdown();
  EXPECT_FALSE(pair.Ours->Send("x", 1));
  const int fd = 0;
  EXPECT_FALSE(pair.Ours->SendObject(PipeObjectType::Descriptor, &fd, sizeof fd));
  // Receiving goes on after a shutdown.
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), "ok", 2));
  char buffer[2];
  EXPECT_EQ(pair.Ours->Receive(buffer, 2), 2u);
}

// A send that waits for room on a full socket, and a receive that waits for
// data, are both woken by Interrupt and by Shutdown.
TEST(Pipe, InterruptAndShutdownWakeABlockedSendAndReceive) {
  for (const bool useShutdown : {false, true}) {
    SCOPED_TRACE(useShutdown ? "Shutdown" : "Interrupt");
    PipePair pair = MakePipePair();
    ASSERT_NE(pair.Ours, nullptr);
    Network::Pipe& pipe = *pair.Ours;
    const std::vector<char> data(LargerThanTheTransportHolds);
    char buffer[8];
    // Unblocked, if need be, by the peer going, which the test then fails on.
    BackgroundCall<bool> send([&] { return pipe.Send(data.data(), data.size()); },
                              [&] { shutdown(pair.Peer.Get(), SHUT_RDWR); });
    BackgroundCall<size_t> receive([&] { return pipe.Receive(buffer, sizeof buffer); },
                                   [&] { shutdown(pair.Peer.Get(), SHUT_RDWR); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(send.StillRunning());
    EXPECT_TRUE(receive.StillRunning());
    if (useShutdown) {
      pipe.Shutdown();
    } else {
      EXPECT_TRUE(pipe.Interrupt());
    }
    EXPECT_EQ(send.Finish(), std::optional<bool>(false));
    EXPECT_EQ(receive.Finish(), std::optional<size_t>(0));
  }
}

// A stop request that nobody waited for is kept for the next wait: a
// receive that finds nothing to read fails at once, and only once.
TEST(Pipe, AStopBeforeAnybodyWaitsFailsTheNextWaitOnce) {
  PipePair pair = MakePipePair();
  ASSERT_NE(pair.Ours, nullptr);
  pair.Ours->Interrupt();
  char buffer[2];
  EXPECT_EQ(pair.Ours->Receive(buffer, 2), 0u);
  const int peer = pair.Peer.Get();
  BackgroundCall<size_t> receive([&] { return pair.Ours->Receive(buffer, 2); },
                                 [&] { shutdown(peer, SHUT_RDWR); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(receive.StillRunning());
  ASSERT_TRUE(NetworkTesting::SendAll(peer, "cd", 2));
  EXPECT_EQ(receive.Finish(), std::optional<size_t>(2));
  EXPECT_TRUE(pair.Ours->Send("y", 1));
}

TEST(Pipe, PassesADescriptorAndWaitsForTheAcknowledgement) {
  for (const auto type : {PipeObjectType::Descriptor, PipeObjectType::HandOverDescriptor}) {
    SCOPED_TRACE(static_cast<int>(type));
    // Two pipes over the two ends of one socketpair; the receiving end has
    // SO_PASSCRED on, as a listener's pipes have, so credentials come along.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    std::unique_ptr<Network::Pipe> sender = CreatePipeFromDescriptor(fds[0]);
    std::unique_ptr<Network::Pipe> receiver = CreatePipeFromDescriptor(fds[1]);
    NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
    const int sent = probe.ReadEnd.Get();
    BackgroundCall<bool> send([&] { return sender->SendObject(type, &sent, sizeof sent); },
                              [&] { sender->Interrupt(); });
    int received = -1;
    ASSERT_TRUE(receiver->ReceiveObject(type, &received, sizeof received));
    EXPECT_EQ(send.Finish(), std::optional<bool>(true));
    ASSERT_NE(received, -1);
    EXPECT_NE(received, sent);
    EXPECT_EQ(fcntl(received, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // The received descriptor is the probe's read end.
    ASSERT_TRUE(NetworkTesting::ProbeReadEndOpen(probe));
    char byte;
    EXPECT_EQ(read(received, &byte, 1), 1);
    close(received);
    EXPECT_FALSE(NetworkTesting::ProbeReadEndOpen(probe));
  }
}

// A peer may send more descriptors than asked for, or descriptors where
// credentials are expected: none of them stays open in our process.
TEST(Pipe, ClosesEveryDescriptorThatIsNotHandedOut) {
  struct Case {
    const char* Name;
    PipeObjectType Expected;
    size_t DescriptorsSent;
  };
  const Case cases[] = {
      {"two where one is expected", PipeObjectType::Descriptor, 2},
      {"two where a hand-over is expected", PipeObjectType::HandOverDescriptor, 2},
      {"more than the control buffer holds", PipeObjectType::Descriptor, 16},
      {"one where credentials are expected", PipeObjectType::Credentials, 1},
      {"three where credentials are expected", PipeObjectType::Credentials, 3},
  };
  for (const bool passCredentials : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (passCredentials ? ", credentials on" : ""));
      PipePair pair = MakePipePair(passCredentials);
      ASSERT_NE(pair.Ours, nullptr);
      std::vector<NetworkTesting::Probe> probes(c.DescriptorsSent);
      std::vector<int> sent;
      for (auto& probe : probes) {
        probe = NetworkTesting::MakeProbe();
        sent.push_back(probe.ReadEnd.Get());
      }
      ASSERT_TRUE(NetworkTesting::SendRawObject(pair.Peer.Get(), SCM_RIGHTS, sent.data(),
                                                sent.size() * sizeof(int)));
      std::vector<uint8_t> object(c.Expected == PipeObjectType::Credentials ? 12 : 4);
      EXPECT_FALSE(pair.Ours->ReceiveObject(c.Expected, object.data(), object.size()));
      for (auto& probe : probes) {
        EXPECT_FALSE(NetworkTesting::ProbeReadEndOpen(probe)) << "a received descriptor is open";
      }
      if (c.Expected != PipeObjectType::Credentials) {
        char acknowledgement;
        EXPECT_EQ(recv(pair.Peer.Get(), &acknowledgement, 1, MSG_DONTWAIT), 1);
      }
    }
  }
}

TEST(Pipe, CredentialsWhereADescriptorIsExpectedAreAcknowledgedAndRefused) {
  PipePair pair = MakePipePair();
  ASSERT_NE(pair.Ours, nullptr);
  const ucred own{getpid(), getuid(), getgid()};
  ASSERT_TRUE(NetworkTesting::SendRawObject(pair.Peer.Get(), SCM_CREDENTIALS, &own, sizeof own));
  int received = -1;
  EXPECT_FALSE(pair.Ours->ReceiveObject(PipeObjectType::Descriptor, &received, sizeof received));
  char acknowledgement = 1;
  ASSERT_EQ(recv(pair.Peer.Get(), &acknowledgement, 1, MSG_DONTWAIT), 1);
  EXPECT_EQ(acknowledgement, 0);
}

TEST(Pipe, PassesTheSendersCredentials) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::unique_ptr<Network::Pipe> sender = CreatePipeFromDescriptor(fds[0]);
  std::unique_ptr<Network::Pipe> receiver = CreatePipeFromDescriptor(fds[1]);
  const Network::PipeCredentials own{getpid(), getuid(), getgid()};
  // Sent before the receiver asks: the receiver's end gets SO_PASSCRED only
  // when it asks, and an explicit credentials message needs none.
  ASSERT_TRUE(sender->SendObject(PipeObjectType::Credentials, &own, sizeof own));
  Network::PipeCredentials received{};
  ASSERT_TRUE(receiver->ReceiveObject(PipeObjectType::Credentials, &received, sizeof received));
  EXPECT_EQ(received.Pid, own.Pid);
  EXPECT_EQ(received.Uid, own.Uid);
  EXPECT_EQ(received.Gid, own.Gid);
}

TEST(Pipe, TellsThePeersKernelCredentials) {
  PipePair pair = MakePipePair();
  ASSERT_NE(pair.Ours, nullptr);
  Network::PipeCredentials peer{};
  ASSERT_TRUE(pair.Ours->GetPeerCredentials(peer));
  EXPECT_EQ(peer.Pid, getpid());
  EXPECT_EQ(peer.Uid, getuid());
  EXPECT_EQ(peer.Gid, getgid());
}

TEST(Pipe, DetachMovesTheDescriptorOutAndLeavesAPipeThatFails) {
  PipePair pair = MakePipePair();
  ASSERT_NE(pair.Ours, nullptr);
  std::vector<uint8_t> out{7, 8};
  std::unique_ptr<Network::SocketDescriptor> descriptor = CreateSocketDescriptor(-1);
  pair.Ours->Detach(out, descriptor);
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 8}));
  ASSERT_NE(descriptor, nullptr);
  ASSERT_TRUE(descriptor->IsValid());
  char buffer[1];
  EXPECT_FALSE(pair.Ours->Send("x", 1));
  EXPECT_EQ(pair.Ours->Receive(buffer, 1), 0u);
  Network::PipeCredentials peer;
  EXPECT_FALSE(pair.Ours->GetPeerCredentials(peer));
  pair.Ours.reset();
  // The descriptor survived the pipe and still reaches the peer.
  ASSERT_TRUE(NetworkTesting::SendAll(descriptor->Get(), "z", 1));
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 1), "z");
}

// A thread stopped between taking a descriptor from the stream and handing it
// out must not leak it. Here the acknowledgement's send is made to block (the
// descriptor made blocking behind the pipe's back, the send buffer full), so
// that the stop reliably arrives in that stretch.
TEST(Pipe, AReceiverStoppedWhileAcknowledgingStillHandsTheDescriptorOut) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  NetworkTesting::Descriptor alias(fcntl(fds[0], F_DUPFD_CLOEXEC, 0));
  NetworkTesting::Descriptor peer(fds[1]);
  std::unique_ptr<Network::Pipe> ours = CreatePipeFromDescriptor(fds[0]);
  const std::vector<char> filler(4096);
  while (send(alias.Get(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  ASSERT_EQ(fcntl(alias.Get(), F_SETFL, fcntl(alias.Get(), F_GETFL) & ~O_NONBLOCK), 0);
  NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
  const int sent = probe.ReadEnd.Get();
  ASSERT_TRUE(NetworkTesting::SendRawObject(peer.Get(), SCM_RIGHTS, &sent, sizeof sent));

  struct Receiver {
    Network::Pipe* Pipe;
    std::atomic<int> Received{-1};
  } receiver{ours.get()};
  Common::Thread thread(
      [](void* argument) -> uint32_t {
        auto* self = static_cast<Receiver*>(argument);
        int received = -1;
        if (self->Pipe->ReceiveObject(PipeObjectType::Descriptor, &received, sizeof received)) {
          self->Received.store(received);
        }
        return 0;
      },
      &receiver);
  // Let the receiver take the descriptor and block on the acknowledgement.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread stopper([&] { thread.Terminate(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Room for the acknowledgement, so that a receiver that goes on can end.
  std::vector<char> drain(64 << 10);
  while (recv(peer.Get(), drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
  }
  stopper.join();
  thread.Wait();
  NetworkTesting::Descriptor handedOut(receiver.Received.load());
  handedOut.Reset();
  EXPECT_FALSE(NetworkTesting::ProbeReadEndOpen(probe)) << "the received descriptor leaked";
}

}  // namespace
