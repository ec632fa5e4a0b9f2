// What a pipe promises its users, seen from a raw peer on the other end of a
// socketpair: whole-buffer sends and receives, descriptors and credentials as
// ancillary data, hostile peers, interruption, shutdown and detaching, and
// the framed messages read by ReceiveOverNamedPipe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "network/error_codes.h"
#include "network/pipe.h"
#include "network/pipe_receive.h"
#include "network/socket_descriptor.h"
#include "testing/assertion_log.h"
#include "testing/byte_pieces.h"
#include "testing/pipe_test_support.h"
#include "testing/socket_test_support.h"

namespace {

using Network::PipeObjectType;
using NetworkTesting::BackgroundCall;
using NetworkTesting::Descriptor;
using NetworkTesting::MakePipePair;
using NetworkTesting::PipePair;
using Testing::Bytes;

// Builds the length that precedes a blob on the stream: on a little-endian machine U32(3) is the
// bytes 3, 0, 0, 0.
Bytes U32(uint32_t value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);  // host byte order, as both ends share the machine
  return bytes;
}

// Receives one object message on a raw descriptor: the data bytes, and the
// descriptors of an SCM_RIGHTS message (owned by the caller).
struct RawObject {
  // Holds the result of recvmsg as it is: 1 when the message's data byte came, 0 at the end of the
  // stream, -1 on an error.
  ssize_t DataBytes = -1;
  std::vector<Descriptor> Rights;
};

// Reads an object the way a foreign peer would, without sending the acknowledgement, so that tests
// can decide when or whether the sender gets it.
RawObject ReceiveRawObject(int fd) {
  char data = 1;
  // On a stream socket ancillary data travels with at least one byte of ordinary data, so one byte
  // is read along with it.
  iovec entry{&data, 1};
  // Room for 16 descriptors. The alignment matters because the CMSG macros read cmsghdr structures
  // straight out of this buffer.
  alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &entry;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  RawObject object;
  object.DataBytes = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      // cmsg_len counts the header too, and CMSG_LEN(0) is the header alone. Two descriptors leave
      // 8 bytes after the subtraction, and 8 / 4 gives 2.
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for an int.
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        // The kernel has already opened the descriptor in this process, so it goes into an owner
        // at once and is closed with the object.
        object.Rights.emplace_back(fd);
      }
    }
  }
  return object;
}

// True when fd and the probe's write end are the two ends of one socketpair.
bool ConnectedToProbe(int fd, NetworkTesting::Probe& probe) {
  const char byte = 'q';
  // MSG_NOSIGNAL turns a send to a closed peer into an error; without it SIGPIPE would end the
  // test process.
  if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
    return false;
  }
  char got = 0;
  // A byte sent over a local socketpair is there as soon as send returns, so not waiting is
  // enough, and a descriptor for some other socket gives false instead of a hang.
  return recv(probe.WriteEnd.Get(), &got, 1, MSG_DONTWAIT) == 1 && got == 'q';
}

// A pipe on each end of one socketpair.
struct TwoPipes {
  std::unique_ptr<Network::Pipe> A;
  std::unique_ptr<Network::Pipe> B;
};

// When socketpair fails both pointers stay null, which is why the callers assert them before use.
// On success each pipe takes over its own end.
TwoPipes MakeTwoPipes() {
  int fds[2];
  TwoPipes pipes;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    pipes.A = CreatePipeFromDescriptor(fds[0]);
    pipes.B = CreatePipeFromDescriptor(fds[1]);
  }
  return pipes;
}

TEST(PipeContract, SendDeliversTheWholeBufferAcrossAFullSocket) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  std::string data(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // The second term shifts the pattern by one every 4093 bytes. With i * 7 alone the bytes
    // repeat every 256, so a lost or swapped block of 4096 would go unnoticed.
    data[i] = static_cast<char>(i * 7 + i / 4093);
  }
  // The buffer is meant to be larger than the connection holds, so the send can finish only while
  // this thread reads; run in turn, the two would wait for each other.
  BackgroundCall<bool> send([&] { return pair.Ours->Send(data.data(), data.size()); },
                            [&] { pair.Ours->Interrupt(); });
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), data.size()), data);
  EXPECT_EQ(send.Finish(), true);
}

TEST(PipeContract, SendRefusesNoData) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  const char byte = 'x';
  EXPECT_FALSE(pair.Ours->Send(nullptr, 4));
  EXPECT_FALSE(pair.Ours->Send(&byte, 0));
  // A count of 0 shows that the refused calls put nothing on the stream.
  EXPECT_TRUE(NetworkTesting::WaitUntilWaiting(pair.Peer.Get(), 0));
  // A refused argument must not break the pipe, so a proper send still works.
  EXPECT_TRUE(pair.Ours->Send(&byte, 1));
}

// Expected is either Asked or 0, since a plain pipe does not report a part of a buffer.
struct ReceiveCase {
  const char* Name;
  std::string PeerSends;
  bool PeerCloses;
  size_t Asked;
  size_t Expected;
};

class PipeReceiveContract : public ::testing::TestWithParam<ReceiveCase> {};

// All or nothing: a receive counts only when every byte asked came.
TEST_P(PipeReceiveContract, GivesAllOrNothing) {
  const ReceiveCase& c = GetParam();
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), c.PeerSends.data(), c.PeerSends.size()));
  if (c.PeerCloses) {
    pair.Peer.Reset();
  }
  std::string buffer(c.Asked, '\0');
  BackgroundCall<size_t> receive([&] { return pair.Ours->Receive(buffer.data(), buffer.size()); },
                                 [&] { pair.Ours->Interrupt(); });
  ASSERT_EQ(receive.Finish(), c.Expected);
  // After a failed receive the buffer is not looked at: some bytes may have been placed before the
  // stream ended, and the contract promises nothing about them.
  if (c.Expected == c.Asked) {
    EXPECT_EQ(buffer, c.PeerSends.substr(0, c.Asked));
  }
}

// ShortThenEnd asks for 4 and gets "abc" before the end, so the answer is 0, not 3. MoreWaiting
// takes 5 of 8 bytes and must not wait for or demand the rest.
INSTANTIATE_TEST_SUITE_P(Cases, PipeReceiveContract,
                         ::testing::Values(ReceiveCase{"Exact", "abcdef", false, 6, 6},
                                           ReceiveCase{"MoreWaiting", "abcdefgh", false, 5, 5},
                                           ReceiveCase{"ExactThenEnd", "abc", true, 3, 3},
                                           ReceiveCase{"ShortThenEnd", "abc", true, 4, 0},
                                           ReceiveCase{"NothingThenEnd", "", true, 1, 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PipeContract, ReceiveRefusesNoBuffer) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  char byte = 0;
  // Nothing was sent and this runs on the test thread, so both calls must refuse their arguments
  // before they wait, or the test would hang.
  EXPECT_EQ(pair.Ours->Receive(nullptr, 1), 0u);
  EXPECT_EQ(pair.Ours->Receive(&byte, 0), 0u);
}

TEST(PipeContract, AfterTheEndOfTheStreamEverySendFails) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  pair.Peer.Reset();
  char byte = 0;
  // This receive is how the pipe meets the end of the stream; the send after it must then fail
  // instead of raising SIGPIPE.
  EXPECT_EQ(pair.Ours->Receive(&byte, 1), 0u);
  EXPECT_FALSE(pair.Ours->Send("x", 1));
}

// Interrupt and Shutdown each wake a receive that waits and a send that
// waits for room on a full socket.
enum class Waker { Interrupt, Shutdown };

class PipeWakeContract : public ::testing::TestWithParam<Waker> {
 protected:
  // Lets the same test body run for both ways of waking. Interrupt reports its success, which is
  // checked here, while Shutdown has no result to check.
  void Wake(Network::Pipe& pipe) {
    if (GetParam() == Waker::Interrupt) {
      EXPECT_TRUE(pipe.Interrupt());
    } else {
      pipe.Shutdown();
    }
  }
};

TEST_P(PipeWakeContract, WakesABlockedReceive) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  char buffer[4];
  BackgroundCall<size_t> receive([&] { return pair.Ours->Receive(buffer, sizeof buffer); },
                                 [&] { pair.Peer.Reset(); });
  // The pause makes it likely that the receive is waiting by now. A wake-up that came too early
  // would be kept for the next wait, so the result is 0 in both orders.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Wake(*pair.Ours);
  EXPECT_EQ(receive.Finish(), 0u);
  // Receives stay possible afterwards.
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), "wxyz", 4));
  // This also holds for Shutdown, which ends sending but leaves the receiving direction usable.
  EXPECT_EQ(pair.Ours->Receive(buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "wxyz");
}

TEST_P(PipeWakeContract, WakesASendBlockedOnAFullSocket) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  const std::string data(8 * 1024 * 1024, 'd');
  BackgroundCall<bool> send([&] { return pair.Ours->Send(data.data(), data.size()); },
                            [&] { pair.Peer.Reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Nobody reads, so the send must be stuck with part of its 8 MiB undelivered. Without this check
  // a send that failed early would pass for one that was woken.
  EXPECT_TRUE(send.StillRunning());
  Wake(*pair.Ours);
  // The result does not tell how much went out, so a caller must treat the stream as cut at an
  // unknown point.
  EXPECT_EQ(send.Finish(), false);
}

INSTANTIATE_TEST_SUITE_P(Wakers, PipeWakeContract,
                         ::testing::Values(Waker::Interrupt, Waker::Shutdown),
                         [](const auto& info) {
                           return info.param == Waker::Interrupt ? "Interrupt" : "Shutdown";
                         });

// A signal that lands on a waiting receive or send is no failure: the wait
// goes on and the bytes arrive whole.
class PipeSignalContract : public ::testing::TestWithParam<bool> {
 protected:
  // The handler does nothing, but it has to exist: the default action of SIGUSR2 ends the process.
  // Handlers are process-wide, so the old one is saved here and put back in TearDown.
  void SetUp() override {
    struct sigaction handler {};
    handler.sa_handler = [](int) {};
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;  // no restart: the waits see EINTR
    ASSERT_EQ(sigaction(SIGUSR2, &handler, &Previous), 0);
  }
  void TearDown() override { sigaction(SIGUSR2, &Previous, nullptr); }
  struct sigaction Previous {};
};

TEST_P(PipeSignalContract, SignalsDoNotBreakTheWait) {
  const bool sending = GetParam();
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  // A send needs far more than the socket buffers to start waiting, hence 4 MiB, while a receive
  // waits for as little as 4 bytes because nothing has been sent yet.
  const std::string data(sending ? 4 * 1024 * 1024 : 4, 'g');
  std::string buffer(data.size(), '\0');
  // Carries the worker's thread id out, so that the signals hit the thread that waits; a signal
  // sent to the process could land on another one.
  std::promise<pthread_t> started;
  std::future<pthread_t> waiter = started.get_future();
  std::promise<bool> result;
  std::future<bool> done = result.get_future();
  std::thread worker([&] {
    started.set_value(pthread_self());
    result.set_value(sending ? pair.Ours->Send(data.data(), data.size())
                             : pair.Ours->Receive(buffer.data(), buffer.size()) == buffer.size());
  });
  ASSERT_EQ(waiter.wait_for(NetworkTesting::Bound), std::future_status::ready);
  const pthread_t thread = waiter.get();
  // The five signals are spread over 100 ms and come before the peer reads or sends anything, so
  // they arrive while the call cannot yet complete.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(thread, SIGUSR2);
  }
  bool delivered = false;
  if (sending) {
    delivered = NetworkTesting::ReceiveAll(pair.Peer.Get(), data.size()) == data;
  } else {
    delivered = NetworkTesting::SendAll(pair.Peer.Get(), data.data(), data.size());
  }
  const bool finished = done.wait_for(NetworkTesting::Bound) == std::future_status::ready;
  // A worker that is still stuck is interrupted so that the join can return. The test fails
  // through finished rather than hanging.
  if (!finished) {
    pair.Ours->Interrupt();
  }
  // The join comes before buffer is read, since the worker writes into it.
  worker.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(delivered);
  EXPECT_TRUE(done.get());
  if (!sending) {
    EXPECT_EQ(buffer, data);
  }
  // The pipe is not broken.
  EXPECT_TRUE(pair.Ours->Send("z", 1));
}

INSTANTIATE_TEST_SUITE_P(Directions, PipeSignalContract, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? std::string("Send") : std::string("Receive");
                         });

TEST(PipeContract, AnInterruptBeforeTheWaitFailsTheNextReceiveOnce) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  EXPECT_TRUE(pair.Ours->Interrupt());
  char byte = 0;
  // Run in the background because a lost interrupt would leave this receive waiting on an empty
  // stream.
  BackgroundCall<size_t> first([&] { return pair.Ours->Receive(&byte, 1); },
                               [&] { pair.Peer.Reset(); });
  EXPECT_EQ(first.Finish(), 0u);
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), "k", 1));
  // The interrupt was used up by the first receive, so this one waits and reads as usual.
  EXPECT_EQ(pair.Ours->Receive(&byte, 1), 1u);
  EXPECT_EQ(byte, 'k');
}

TEST(PipeContract, ShutdownEndsSendsAndObjectsForGood) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  pair.Ours->Shutdown();
  // A second shutdown is allowed and changes nothing.
  pair.Ours->Shutdown();
  NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
  const int32_t fd = probe.ReadEnd.Get();
  EXPECT_FALSE(pair.Ours->Send("x", 1));
  EXPECT_FALSE(pair.Ours->SendObject(PipeObjectType::Descriptor, &fd, sizeof fd));
  const Network::PipeCredentials credentials{getpid(), getuid(), getgid()};
  EXPECT_FALSE(
      pair.Ours->SendObject(PipeObjectType::Credentials, &credentials, sizeof credentials));
  // An object brings a data byte with it, so a count of 0 rules out both the plain send and the
  // two objects.
  EXPECT_TRUE(NetworkTesting::WaitUntilWaiting(pair.Peer.Get(), 0));
}

TEST(PipeContract, DetachHandsTheConnectedDescriptorOverAndLeavesOutAlone) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  std::vector<uint8_t> out{9, 8, 7};
  // The holder starts out without a valid descriptor; Detach has to leave the caller with a valid
  // one whatever was there before.
  std::unique_ptr<Network::SocketDescriptor> descriptor = CreateSocketDescriptor(-1);
  pair.Ours->Detach(out, descriptor);
  // PipeSocket::Serialize writes its tag byte into out before it calls Detach, so a Detach that
  // touched out would damage the serialized form.
  EXPECT_EQ(out, (std::vector<uint8_t>{9, 8, 7}));
  ASSERT_TRUE(descriptor && descriptor->IsValid());
  // The 64-bit form is the same number widened.
  EXPECT_EQ(descriptor->Get64(), static_cast<int64_t>(descriptor->Get()));
  ASSERT_TRUE(NetworkTesting::SendAll(descriptor->Get(), "hand", 4));
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 4), "hand");
  // The pipe keeps nothing: its operations fail, and destroying it leaves the
  // handed-over descriptor open.
  char byte = 0;
  EXPECT_FALSE(pair.Ours->Send("x", 1));
  EXPECT_EQ(pair.Ours->Receive(&byte, 1), 0u);
  pair.Ours.reset();
  ASSERT_TRUE(NetworkTesting::SendAll(descriptor->Get(), "more", 4));
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 4), "more");
}

// Runs its tests for both descriptor types, which must look the same from outside: one data byte,
// one descriptor, one acknowledgement.
class PipeDescriptorContract : public ::testing::TestWithParam<PipeObjectType> {};

TEST_P(PipeDescriptorContract, TravelsBetweenTwoPipes) {
  TwoPipes pipes = MakeTwoPipes();
  ASSERT_TRUE(pipes.A && pipes.B);
  NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
  const int32_t sent = probe.ReadEnd.Get();
  // SendObject does not return before the acknowledgement, which the other pipe sends from
  // ReceiveObject below, so the two calls have to overlap.
  BackgroundCall<bool> send([&] { return pipes.A->SendObject(GetParam(), &sent, sizeof sent); },
                            [&] { pipes.A->Interrupt(); });
  int32_t received = -1;
  ASSERT_TRUE(pipes.B->ReceiveObject(GetParam(), &received, sizeof received));
  EXPECT_EQ(send.Finish(), true);
  // Takes ownership before the checks, so the descriptor is closed even when an assertion leaves
  // the test early.
  Descriptor owned(received);
  ASSERT_NE(received, -1);
  // Both ends are in this process and the original is still open, so a real transfer must give a
  // new number for the same socket.
  EXPECT_NE(received, sent);
  EXPECT_TRUE(ConnectedToProbe(received, probe));
  // A received descriptor must carry the close-on-exec flag, or it would be inherited by programs
  // this process starts.
  EXPECT_NE(fcntl(received, F_GETFD) & FD_CLOEXEC, 0);
  // The stream goes on after the object.
  ASSERT_TRUE(pipes.A->Send("next", 4));
  char buffer[4];
  // Reading exactly "next" shows that the object's data byte was consumed with the object and did
  // not stay in front of the stream.
  ASSERT_EQ(pipes.B->Receive(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "next");
}

// The sender waits for the one-byte acknowledgement before it reports success.
TEST_P(PipeDescriptorContract, SendWaitsForTheAcknowledgement) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
  const int32_t sent = probe.ReadEnd.Get();
  BackgroundCall<bool> send([&] { return pair.Ours->SendObject(GetParam(), &sent, sizeof sent); },
                            [&] { pair.Ours->Interrupt(); });
  // The raw read takes the object but sends nothing back, which holds the sender in its wait.
  RawObject object = ReceiveRawObject(pair.Peer.Get());
  EXPECT_EQ(object.DataBytes, 1);
  ASSERT_EQ(object.Rights.size(), 1u);
  EXPECT_TRUE(ConnectedToProbe(object.Rights[0].Get(), probe));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The object has already been taken at this point, so it is the missing acknowledgement that
  // keeps the sender here.
  EXPECT_TRUE(send.StillRunning());
  const char ack = 0;
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), &ack, 1));
  EXPECT_EQ(send.Finish(), true);
}

TEST_P(PipeDescriptorContract, SendFailsWhenThePeerLeavesWithoutAcknowledging) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
  const int32_t sent = probe.ReadEnd.Get();
  BackgroundCall<bool> send([&] { return pair.Ours->SendObject(GetParam(), &sent, sizeof sent); },
                            [&] { pair.Ours->Interrupt(); });
  RawObject object = ReceiveRawObject(pair.Peer.Get());
  EXPECT_EQ(object.DataBytes, 1);
  // The peer took the descriptor and then closed. The sender cannot know whether it was put to
  // use, so it reports failure.
  pair.Peer.Reset();
  EXPECT_EQ(send.Finish(), false);
}

TEST_P(PipeDescriptorContract, ReceiveAcknowledgesWithOneZeroByte) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
  const int sent = probe.ReadEnd.Get();
  // The raw peer sends without waiting for an answer, so sending and receiving can follow each
  // other on one thread.
  ASSERT_TRUE(NetworkTesting::SendRawObject(pair.Peer.Get(), SCM_RIGHTS, &sent, sizeof sent));
  int32_t received = -1;
  ASSERT_TRUE(pair.Ours->ReceiveObject(GetParam(), &received, sizeof received));
  Descriptor owned(received);
  EXPECT_TRUE(ConnectedToProbe(received, probe));
  // The acknowledgement is a plain byte in the stream, so a peer that does not read it would find
  // it in front of its next data.
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 1), std::string(1, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Types, PipeDescriptorContract,
                         ::testing::Values(PipeObjectType::Descriptor,
                                           PipeObjectType::HandOverDescriptor),
                         [](const auto& info) {
                           return info.param == PipeObjectType::Descriptor ? "Descriptor"
                                                                           : "HandOver";
                         });

TEST(PipeContract, CredentialsTravelWithoutAcknowledgement) {
  TwoPipes pipes = MakeTwoPipes();
  ASSERT_TRUE(pipes.A && pipes.B);
  const Network::PipeCredentials mine{getpid(), getuid(), getgid()};
  // Sent on the test thread before the other pipe receives: this can succeed only because
  // credentials are not acknowledged.
  ASSERT_TRUE(pipes.A->SendObject(PipeObjectType::Credentials, &mine, sizeof mine));
  Network::PipeCredentials received;
  ASSERT_TRUE(pipes.B->ReceiveObject(PipeObjectType::Credentials, &received, sizeof received));
  EXPECT_EQ(received.Pid, mine.Pid);
  EXPECT_EQ(received.Uid, mine.Uid);
  EXPECT_EQ(received.Gid, mine.Gid);
  // No acknowledgement came back: the next bytes on A's side are B's own.
  ASSERT_TRUE(pipes.B->Send("b", 1));
  char byte = 0;
  // A stray acknowledgement would be a zero byte in front of 'b' and would be read here in its
  // place.
  ASSERT_EQ(pipes.A->Receive(&byte, 1), 1u);
  EXPECT_EQ(byte, 'b');
}

TEST(PipeContract, ADescriptorExpectedButCredentialsCameIsAcknowledgedAndRefused) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  const Network::PipeCredentials mine{getpid(), getuid(), getgid()};
  ASSERT_TRUE(NetworkTesting::SendRawObject(pair.Peer.Get(), SCM_CREDENTIALS, &mine, sizeof mine));
  int32_t received = -1;
  EXPECT_FALSE(pair.Ours->ReceiveObject(PipeObjectType::Descriptor, &received, sizeof received));
  // The answer goes out although the object is refused, so that a sender waiting for it is not
  // left hanging.
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 1), std::string(1, '\0'));
}

// A hostile peer's descriptors never stay open in this process unless one is
// handed out as asked.
struct HostileCase {
  const char* Name;
  PipeObjectType Expected;
  // How many descriptors the peer puts into its single message, whatever type our side asked for.
  size_t Descriptors;
  // Our end passes credentials from the start, as a listener's pipes do; the
  // kernel then adds the sender's own to the message.
  bool PassCredentials = false;
};

class PipeHostileContract : public ::testing::TestWithParam<HostileCase> {};

TEST_P(PipeHostileContract, ClosesEveryDescriptorItDoesNotHandOut) {
  const HostileCase& c = GetParam();
  PipePair pair = MakePipePair(c.PassCredentials);
  ASSERT_TRUE(pair.Ours);
  // One probe per descriptor, so that a leak can be traced to its position in the message.
  std::vector<NetworkTesting::Probe> probes(c.Descriptors);
  std::vector<int> fds;
  for (NetworkTesting::Probe& probe : probes) {
    probe = NetworkTesting::MakeProbe();
    fds.push_back(probe.ReadEnd.Get());
  }
  ASSERT_TRUE(NetworkTesting::SendRawObject(pair.Peer.Get(), SCM_RIGHTS, fds.data(),
                                            fds.size() * sizeof(int)));
  // Our copies go; only the ones received here may be left.
  for (NetworkTesting::Probe& probe : probes) {
    probe.ReadEnd.Reset();
  }
  // Serves as the buffer for both kinds of object. Credentials are three 4-byte numbers, so 12
  // bytes are asked for; a descriptor takes the first 4.
  Network::PipeCredentials object;
  const size_t size = c.Expected == PipeObjectType::Credentials ? 12 : 4;
  // Success is acceptable in one situation alone: credentials were asked for and the kernel added
  // the sender's own. With credentials off the assertion below fails the test.
  if (pair.Ours->ReceiveObject(c.Expected, &object, size)) {
    // Only the kernel's own credentials may be taken.
    ASSERT_TRUE(c.PassCredentials);
    // The peer's end belongs to this process too, so the kernel's credentials must name it.
    EXPECT_EQ(object.Pid, getpid());
    EXPECT_EQ(object.Uid, getuid());
  }
  // The sending copies are closed by now, so a read end that is still open must be a received copy
  // that ReceiveObject failed to close.
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_FALSE(NetworkTesting::ProbeReadEndOpen(probes[i])) << "descriptor " << i << " leaked";
  }
}

// The cases cover too many descriptors of the right kind, more than the receiver has room for, and
// descriptors in place of credentials. The last two repeat this with the kernel's credentials in
// the same message, where both parts have to be sorted out.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeHostileContract,
    ::testing::Values(HostileCase{"TwoDescriptors", PipeObjectType::Descriptor, 2},
                      HostileCase{"TwoHandOverDescriptors", PipeObjectType::HandOverDescriptor, 2},
                      HostileCase{"MoreThanTheBufferHolds", PipeObjectType::Descriptor, 12},
                      HostileCase{"RightsForCredentials", PipeObjectType::Credentials, 1},
                      HostileCase{"ThreeRightsForCredentials", PipeObjectType::Credentials, 3},
                      HostileCase{"TwoDescriptorsPassingCredentials", PipeObjectType::Descriptor, 2,
                                  true},
                      HostileCase{"RightsForCredentialsPassingCredentials",
                                  PipeObjectType::Credentials, 2, true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PipeContract, AfterShutdownADescriptorIsReceivedWithoutAcknowledgement) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
  const int sent = probe.ReadEnd.Get();
  ASSERT_TRUE(NetworkTesting::SendRawObject(pair.Peer.Get(), SCM_RIGHTS, &sent, sizeof sent));
  // The object is already queued when sending ends, so the receive still has something to take but
  // can no longer acknowledge it.
  pair.Ours->Shutdown();
  int32_t received = -1;
  // The shutdown wakes one wait; the object stays for the next receive.
  bool got = pair.Ours->ReceiveObject(PipeObjectType::Descriptor, &received, sizeof received);
  // The first attempt may be spent on the kept wake-up, so one failure is allowed. The second
  // attempt must find the object still in the stream.
  if (!got) {
    got = pair.Ours->ReceiveObject(PipeObjectType::Descriptor, &received, sizeof received);
  }
  ASSERT_TRUE(got);
  Descriptor owned(received);
  EXPECT_TRUE(ConnectedToProbe(received, probe));
  // No acknowledgement comes before the end of the stream the shutdown sent.
  char byte;
  // An acknowledgement would give 1 here. The 0 is the end of the stream, so the receive succeeded
  // without one.
  EXPECT_EQ(recv(pair.Peer.Get(), &byte, 1, MSG_DONTWAIT), 0);
}

TEST(PipeContract, ADescriptorHolderClosesWhatNobodyTookOut) {
  NetworkTesting::Probe kept = NetworkTesting::MakeProbe();
  NetworkTesting::Probe released = NetworkTesting::MakeProbe();
  // Release moves the descriptor into the holder, which is then its sole owner and has to close
  // it.
  auto holder = CreateSocketDescriptor(kept.ReadEnd.Release());
  // Get leaves the probe owning the descriptor as well, so for a moment there are two owners; the
  // Release below removes the second before its holder is destroyed.
  auto other = CreateSocketDescriptor(released.ReadEnd.Get());
  EXPECT_TRUE(other->IsValid());
  // Release gives the number back and empties the holder, so the reset that follows must not close
  // anything.
  EXPECT_EQ(other->Release(), released.ReadEnd.Get());
  EXPECT_FALSE(other->IsValid());
  EXPECT_EQ(other->Get(), -1);
  EXPECT_EQ(other->Get64(), -1);
  other.reset();
  holder.reset();
  EXPECT_FALSE(NetworkTesting::ProbeReadEndOpen(kept));
  // The released descriptor is still ours: closing it here is the first close.
  EXPECT_EQ(close(released.ReadEnd.Release()), 0);
}

TEST(PipeContract, ObjectsOfNoSizeOrOfAnUnknownTypeAssert) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  // Catches the assertions raised below so that the test can compare their texts.
  Testing::AssertionLog log;
  int32_t fd = 0;
  EXPECT_FALSE(pair.Ours->SendObject(PipeObjectType::Descriptor, nullptr, 4));
  EXPECT_FALSE(pair.Ours->SendObject(PipeObjectType::Descriptor, &fd, 0));
  EXPECT_FALSE(pair.Ours->ReceiveObject(PipeObjectType::Descriptor, nullptr, 4));
  // One entry for each of the three calls, all with the same condition text. Take also empties the
  // log, so the next comparison starts from nothing.
  EXPECT_EQ(log.Take(), std::vector<std::string>(3, "objData && objSize"));
  // Pointer and size are valid here, so it is the type alone that gets these two calls refused.
  EXPECT_FALSE(pair.Ours->SendObject(static_cast<PipeObjectType>(4), &fd, sizeof fd));
  EXPECT_FALSE(pair.Ours->ReceiveObject(static_cast<PipeObjectType>(0), &fd, sizeof fd));
  EXPECT_EQ(log.Take(), std::vector<std::string>(2, "!\"Invalid object type.\""));
  // The refused calls must not have written a data byte before they noticed the bad argument.
  EXPECT_TRUE(NetworkTesting::WaitUntilWaiting(pair.Peer.Get(), 0));
}

// ReceiveOverNamedPipe against blobs written out by hand.
struct BlobCase {
  const char* Name;
  Bytes PeerSends;
  uint32_t Max;
  bool Succeeds;
  Bytes Blob;
  // What the next read finds on the stream afterwards.
  Bytes LeftOver;
};

class PipeBlobContract : public ::testing::TestWithParam<BlobCase> {};

TEST_P(PipeBlobContract, ReadsTheAnnouncedLength) {
  const BlobCase& c = GetParam();
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), c.PeerSends.data(), c.PeerSends.size()));
  // With nothing left over the peer is closed, so that a blob cut short meets the end of the
  // stream instead of waiting for bytes that will not come.
  if (c.LeftOver.empty()) {
    pair.Peer.Reset();
  }
  // The old content must be replaced, which shows most clearly for the empty blob: the vector has
  // to end up empty, not holding 0xEE.
  std::vector<uint8_t> blob{0xEE};
  if (c.Succeeds) {
    Network::ReceiveOverNamedPipe(*pair.Ours, blob, c.Max);
    EXPECT_EQ(blob, c.Blob);
  } else {
    try {
      Network::ReceiveOverNamedPipe(*pair.Ours, blob, c.Max);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), Network::ErrorPipeReceive);
    }
  }
  if (!c.LeftOver.empty()) {
    Bytes rest(c.LeftOver.size());
    // Reads what follows on the same pipe. A refused length must leave the pipe usable and the
    // body untouched in the stream.
    ASSERT_EQ(pair.Ours->Receive(rest.data(), rest.size()), rest.size());
    EXPECT_EQ(rest, c.LeftOver);
  }
}

// In AboveTheMaximumLeavesTheBody the length 5 exceeds 4, so reading stops after the four length
// bytes and "vwxyz" remains. ExactlyTheMaximum shows that the limit itself is allowed. ShortBody
// announces 5 bytes but 2 come, and ShortLength ends inside the length field; both must raise the
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeBlobContract,
    ::testing::Values(
        BlobCase{"Three",
                 Testing::Cat({U32(3), Testing::S("abc"), {'z'}}),
                 16,
                 true,
                 Testing::S("abc"),
                 {'z'}},
        BlobCase{"EmptyReadsNoFurther", Testing::Cat({U32(0), {'z'}}), 16, true, {}, {'z'}},
        BlobCase{"ExactlyTheMaximum",
                 Testing::Cat({U32(4), Testing::S("wxyz"), {'z'}}),
                 4,
                 true,
                 Testing::S("wxyz"),
                 {'z'}},
        BlobCase{"AboveTheMaximumLeavesTheBody",
                 Testing::Cat({U32(5), Testing::S("vwxyz")}),
                 4,
                 false,
                 {},
                 Testing::S("vwxyz")},
        BlobCase{
            "HugeLengthRefused", Testing::Cat({U32(0xFFFFFFFF), {'z'}}), 1024, false, {}, {'z'}},
        BlobCase{"ShortBody", Testing::Cat({U32(5), Testing::S("ab")}), 16, false, {}, {}},
        BlobCase{"ShortLength", Bytes{3, 0}, 16, false, {}, {}},
        BlobCase{"Nothing", Bytes{}, 16, false, {}, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PipeContract, ReceiveOverNamedPipeTakesADescriptorAndThenABlob) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
  const int sent = probe.ReadEnd.Get();
  // Descriptor and blob are both queued before the receiver starts. It must read the object first,
  // since the blob's length follows directly behind the object's data byte.
  ASSERT_TRUE(NetworkTesting::SendRawObject(pair.Peer.Get(), SCM_RIGHTS, &sent, sizeof sent));
  const Bytes blob = Testing::Cat({U32(2), Testing::S("hi")});
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), blob.data(), blob.size()));
  std::unique_ptr<Network::SocketDescriptor> descriptor;
  std::vector<uint8_t> received;
  Network::ReceiveOverNamedPipe(*pair.Ours, descriptor, received, 16);
  EXPECT_EQ(received, Testing::S("hi"));
  ASSERT_TRUE(descriptor && descriptor->IsValid());
  EXPECT_TRUE(ConnectedToProbe(descriptor->Get(), probe));
  // The acknowledgement for the descriptor is still sent when the object is read as part of this
  // combined receive.
  EXPECT_EQ(NetworkTesting::ReceiveAll(pair.Peer.Get(), 1), std::string(1, '\0'));
}

TEST(PipeContract, ReceiveOverNamedPipeClosesTheDescriptorWhenTheBlobFails) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
  const int sent = probe.ReadEnd.Get();
  ASSERT_TRUE(NetworkTesting::SendRawObject(pair.Peer.Get(), SCM_RIGHTS, &sent, sizeof sent));
  // The length 9 is within the limit of 16, so it is accepted, and the failure comes later, when
  // the stream ends after "hi".
  const Bytes blob = Testing::Cat({U32(9), Testing::S("hi")});
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), blob.data(), blob.size()));
  pair.Peer.Reset();
  std::unique_ptr<Network::SocketDescriptor> descriptor;
  std::vector<uint8_t> received;
  EXPECT_THROW(Network::ReceiveOverNamedPipe(*pair.Ours, descriptor, received, 16), Common::Error);
  // The caller's holder stays empty after the error, so a failed call does not hand over half a
  // result.
  EXPECT_EQ(descriptor, nullptr);
  // The descriptor had already arrived when the blob failed, so it has to be closed on the way out
  // of the exception.
  EXPECT_FALSE(NetworkTesting::ProbeReadEndOpen(probe));
}

TEST(PipeContract, ReceiveOverNamedPipeWithoutADescriptorFails) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  // The leading 0 stands where an object's data byte would be, but it carries no descriptor. The
  // blob behind it is well formed, so the missing descriptor is the sole reason to fail.
  const Bytes blob = Testing::Cat({{0}, U32(2), Testing::S("hi")});
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), blob.data(), blob.size()));
  std::unique_ptr<Network::SocketDescriptor> descriptor;
  std::vector<uint8_t> received;
  try {
    Network::ReceiveOverNamedPipe(*pair.Ours, descriptor, received, 16);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    // A missing descriptor gives the same error code as a broken blob, so callers need to handle
    // just one.
    EXPECT_EQ(error.GetCode(), Network::ErrorPipeReceive);
  }
}

TEST(PipeContract, ReceiveOverNamedPipeReadsTheCredentialsThePeerSent) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  const Network::PipeCredentials mine{getpid(), getuid(), getgid()};
  // Credentials have no acknowledgement, so the peer can send them ahead and the receive below
  // finds them waiting.
  ASSERT_TRUE(NetworkTesting::SendRawObject(pair.Peer.Get(), SCM_CREDENTIALS, &mine, sizeof mine));
  Network::PipeCredentials received;
  Network::ReceiveOverNamedPipe(*pair.Ours, received);
  EXPECT_EQ(received.Pid, mine.Pid);
  EXPECT_EQ(received.Uid, mine.Uid);
  EXPECT_EQ(received.Gid, mine.Gid);
}

TEST(PipeContract, ReceiveOverNamedPipeReportsMissingCredentials) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  // The peer leaves without sending anything, so the wait for credentials ends with the end of the
  // stream.
  pair.Peer.Reset();
  Network::PipeCredentials received;
  try {
    Network::ReceiveOverNamedPipe(*pair.Ours, received);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Network::ErrorPipeReceive);
    // The text is compared as well as the code, so changing the message means changing this test.
    EXPECT_EQ(error.GetText(),
              String(u"Attempt to receive data from the network socket has failed."));
  }
}

TEST(PipeContract, TellsThePeersKernelCredentials) {
  PipePair pair = MakePipePair();
  ASSERT_TRUE(pair.Ours);
  Network::PipeCredentials peer;
  // Nothing is sent for this: the kernel keeps the credentials of the peer's end. The socketpair
  // was made in this process, so they are its own ids.
  ASSERT_TRUE(pair.Ours->GetPeerCredentials(peer));
  EXPECT_EQ(peer.Pid, getpid());
  EXPECT_EQ(peer.Uid, getuid());
  EXPECT_EQ(peer.Gid, getgid());
  std::vector<uint8_t> out;
  std::unique_ptr<Network::SocketDescriptor> descriptor;
  pair.Ours->Detach(out, descriptor);
  // After Detach the pipe has no socket left to ask, so the query must report failure rather than
  // answer from the earlier call.
  EXPECT_FALSE(pair.Ours->GetPeerCredentials(peer));
}

}  // namespace
