/*
 * Checks a listening socket over IPv4 loopback: it listens without blocking, passes connections to
 * OnAccept, refuses a second or empty Listen, and is closed after a failed bind. Listener stands
 * in for the owner and keeps what it accepts. Each test binds to port 0 and, where it needs the
 * port, reads it back through GetSocketName. Clients connect first, and poll then tells when an
 * Accept will find something, since Accept itself does not wait.
 */
#include "network/listening_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "testing/socket_test_support.h"

namespace {

using NetworkTesting::Descriptor;

// Keeps what it accepts and answers its count.
class Listener : public ListeningSocket {
 public:
  int OnAccept(int descriptor) override {
    Accepted.emplace_back(descriptor);
    // Accept passes this answer on, so the results run 1, 2 and so on, in step with the
    // connections.
    return static_cast<int>(Accepted.size());
  }
  std::vector<NetworkTesting::Descriptor> Accepted;
};

SocketAddress LoopbackPortZero() {
  const sockaddr_in loopback = NetworkTesting::LoopbackAddress();
  SocketAddress address;
  std::memcpy(address.Raw, &loopback, sizeof loopback);
  address.Length = sizeof loopback;
  return address;
}

// Answers 0 when the name cannot be read; a bound socket never has that port, so callers can test
// for it.
uint16_t PortOf(const Socket& socket) {
  SocketAddress bound;
  if (!GetSocketName(socket.GetDescriptor(), bound)) {
    return 0;
  }
  sockaddr_in ipv4;
  std::memcpy(&ipv4, bound.Raw, sizeof ipv4);
  return ntohs(ipv4.sin_port);
}

Descriptor ConnectTo(uint16_t port) {
  sockaddr_in address = NetworkTesting::LoopbackAddress();
  address.sin_port = htons(port);
  Descriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    client.Reset();
  }
  // Empty when the connect failed, which callers see as -1.
  return client;
}

// False when the bound runs out first, so a lost connection fails the test and does not hang it.
bool WaitReadable(int fd) {
  pollfd entry = {fd, POLLIN, 0};
  return poll(&entry, 1,
              static_cast<int>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(NetworkTesting::Bound)
                      .count())) == 1;
}

TEST(ListeningSocket, ListensNonBlockingAndHandsEachConnectionToOnAccept) {
  Listener listener;
  ASSERT_TRUE(listener.Listen(LoopbackPortZero(), true));
  const int fd = listener.GetDescriptor();
  ASSERT_NE(fd, -1);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int reuse = 0;
  socklen_t length = sizeof reuse;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
  EXPECT_NE(reuse, 0);

  // Nothing pending: no call, at once.
  EXPECT_EQ(listener.Accept(), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(listener.Accepted.empty());

  const uint16_t port = PortOf(listener);
  ASSERT_NE(port, 0);
  Descriptor first = ConnectTo(port);
  Descriptor second = ConnectTo(port);
  ASSERT_NE(first.Get(), -1);
  ASSERT_NE(second.Get(), -1);
  // Waits before each Accept, because a connection the client sees as made may not be in the queue
  // yet.
  for (int expected = 1; expected <= 2; ++expected) {
    ASSERT_TRUE(WaitReadable(fd));
    EXPECT_EQ(listener.Accept(), expected);
  }
  ASSERT_EQ(listener.Accepted.size(), 2u);
  for (const NetworkTesting::Descriptor& accepted : listener.Accepted) {
    EXPECT_NE(fcntl(accepted.Get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  // The accepted ends are connected to the clients, in the order they came.
  ASSERT_TRUE(NetworkTesting::SendAll(first.Get(), "1", 1));
  ASSERT_TRUE(NetworkTesting::SendAll(second.Get(), "2", 1));
  EXPECT_EQ(NetworkTesting::ReceiveAll(listener.Accepted[0].Get(), 1), "1");
  EXPECT_EQ(NetworkTesting::ReceiveAll(listener.Accepted[1].Get(), 1), "2");
}

TEST(ListeningSocket, ListenRefusesAnOpenSocketAndAnEmptyAddress) {
  Listener listener;
  // The refused empty address must leave the socket unopened, or the real Listen below would be
  // refused too.
  EXPECT_FALSE(listener.Listen(SocketAddress{}, false));
  EXPECT_EQ(listener.GetDescriptor(), -1);
  ASSERT_TRUE(listener.Listen(LoopbackPortZero(), false));
  const int fd = listener.GetDescriptor();
  const uint16_t port = PortOf(listener);
  EXPECT_FALSE(listener.Listen(LoopbackPortZero(), false));
  EXPECT_EQ(listener.GetDescriptor(), fd);
  // The same descriptor alone would not prove it; the unchanged port shows that the binding was
  // kept.
  EXPECT_EQ(PortOf(listener), port) << "the listening socket was left as it was";
}

TEST(ListeningSocket, AFailedBindClosesTheSocket) {
  Listener first;
  ASSERT_TRUE(first.Listen(LoopbackPortZero(), false));
  SocketAddress taken;
  ASSERT_TRUE(GetSocketName(first.GetDescriptor(), taken));
  Listener second;
  EXPECT_FALSE(second.Listen(taken, false));
  // errno is still that of the failed bind, although the socket was closed after it.
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(second.GetDescriptor(), -1);
}

TEST(ListeningSocket, CloseReleasesTheDescriptorForANewListen) {
  Listener listener;
  ASSERT_TRUE(listener.Listen(LoopbackPortZero(), false));
  const int fd = listener.GetDescriptor();
  listener.Close();
  EXPECT_EQ(listener.GetDescriptor(), -1);
  // The number itself must be closed, not merely forgotten by the object.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(listener.Listen(LoopbackPortZero(), false));
}

}  // namespace
