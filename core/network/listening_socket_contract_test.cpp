// What a listening socket promises its owner: a non-blocking socket bound
// as asked, each accepted connection handed to OnAccept, and nothing left
// open when listening fails.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "network/listening_socket.h"
#include "network/socket_address.h"
#include "testing/socket_test_support.h"
#include "testing/temp_dir.h"

namespace {

using NetworkTesting::Descriptor;

// Keeps each descriptor it is handed and answers a number of its own, so that
// the test sees Accept pass OnAccept's answer on.
class Keeper : public ListeningSocket {
 public:
  int OnAccept(int descriptor) override {
    Handed.emplace_back(descriptor);
    // The first connection answers 1001, the second 1002: numbers that would hardly be mistaken
    // for a descriptor or for -1.
    return 1000 + static_cast<int>(Handed.size());
  }
  std::vector<NetworkTesting::Descriptor> Handed;
};

// The size must fit into Raw; nothing here checks it.
SocketAddress FromRaw(const void* raw, size_t size) {
  SocketAddress address;
  std::memcpy(address.Raw, raw, size);
  address.Length = static_cast<uint32_t>(size);
  return address;
}

// Port 0 lets the kernel pick a free port, so tests do not collide; BoundAddress then finds out
// which one.
SocketAddress Ipv4Loopback(uint16_t port = 0) {
  sockaddr_in ipv4 = NetworkTesting::LoopbackAddress();
  ipv4.sin_port = htons(port);
  return FromRaw(&ipv4, sizeof ipv4);
}

SocketAddress Ipv6Loopback() {
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_addr = in6addr_loopback;
  return FromRaw(&ipv6, sizeof ipv6);
}

SocketAddress UnixPath(const std::string& path) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::memcpy(local.sun_path, path.c_str(), path.size() + 1);
  // The length covers the family, the path and its final zero: a path of 6 characters gives 2 + 6
  // + 1 = 9 on Linux. The path with its zero has to fit into sun_path.
  return FromRaw(&local, offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

bool Ipv6Available() {
  Descriptor probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const SocketAddress loopback = Ipv6Loopback();
  // Binding is tried as well, since a machine can offer IPv6 sockets and still have no ::1
  // address.
  return probe.Get() != -1 && bind(probe.Get(), loopback.Get(), loopback.Length) == 0;
}

// The address the listening socket is bound to, ready to connect to.
SocketAddress BoundAddress(const Socket& socket) {
  SocketAddress bound;
  EXPECT_TRUE(GetSocketName(socket.GetDescriptor(), bound));
  return bound;
}

// Connecting needs no Accept on the other side: the kernel completes the connection while it waits
// in the backlog. A failed connect gives an empty Descriptor.
Descriptor Connect(const SocketAddress& address) {
  Descriptor client(socket(address.GetFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(client.Get(), address.Get(), address.Length) != 0) {
    client.Reset();
  }
  return client;
}

bool Readable(int fd) {
  pollfd entry = {fd, POLLIN, 0};
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(NetworkTesting::Bound);
  return poll(&entry, 1, static_cast<int>(bound.count())) == 1;
}

int IntOption(int fd, int level, int name) {
  // Starts at -1 so that a failed query is not taken for an option that is off.
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// Each address kind goes through the whole path: listen, an Accept with nothing pending, three
// connections, and bytes both ways over each.
TEST(ListeningSocketContract, ListensAsAskedAndHandsEveryConnectionToOnAccept) {
  Testing::TempDir directory;
  struct Case {
    const char* Name;
    SocketAddress Address;
    bool Reuse;
  };
  std::vector<Case> cases = {
      {"ipv4", Ipv4Loopback(), false},
      {"ipv4 with reuse", Ipv4Loopback(), true},
      {"unix path", UnixPath(directory / "listen"), false},
  };
  if (Ipv6Available()) {
    cases.push_back({"ipv6 with reuse", Ipv6Loopback(), true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Keeper listener;
    ASSERT_TRUE(listener.Listen(c.Address, c.Reuse));
    const int fd = listener.GetDescriptor();
    ASSERT_NE(fd, -1);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_DOMAIN), c.Address.GetFamily());
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    if (c.Address.GetFamily() != AF_UNIX) {
      EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_REUSEADDR) != 0, c.Reuse);
    }

    // Cleared so that the EAGAIN below must come from this Accept.
    errno = 0;
    EXPECT_EQ(listener.Accept(), -1) << "nothing is pending";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(listener.Handed.empty());

    const SocketAddress bound = BoundAddress(listener);
    // All three wait in the backlog of 5 before the first Accept.
    Descriptor clients[3] = {Connect(bound), Connect(bound), Connect(bound)};
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(clients[i].Get(), -1);
      ASSERT_TRUE(Readable(fd));
      // Connections come out in the order they were made, which the pairing of clients with handed
      // descriptors below depends on.
      EXPECT_EQ(listener.Accept(), 1001 + i);
    }
    ASSERT_EQ(listener.Handed.size(), 3u);
    EXPECT_EQ(listener.Accept(), -1);
    for (int i = 0; i < 3; ++i) {
      const int accepted = listener.Handed[i].Get();
      EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
      // Each handed descriptor is the server end of the client's connection.
      const std::string word = "client" + std::to_string(i);
      ASSERT_TRUE(NetworkTesting::SendAll(clients[i].Get(), word.data(), word.size()));
      EXPECT_EQ(NetworkTesting::ReceiveAll(accepted, word.size()), word);
      ASSERT_TRUE(NetworkTesting::SendAll(accepted, "ok", 2));
      EXPECT_EQ(NetworkTesting::ReceiveAll(clients[i].Get(), 2), "ok");
    }
  }
}

// Listen must refuse before it creates or closes anything, so the descriptor, the open count and
// the bound port all stay the same.
TEST(ListeningSocketContract, ASecondListenFailsAndLeavesTheFirstAsItWas) {
  Keeper listener;
  ASSERT_TRUE(listener.Listen(Ipv4Loopback(), true));
  const int fd = listener.GetDescriptor();
  const SocketAddress bound = BoundAddress(listener);
  const size_t open = NetworkTesting::OpenDescriptorCount();
  for (const bool reuse : {false, true}) {
    EXPECT_FALSE(listener.Listen(Ipv4Loopback(), reuse));
    EXPECT_FALSE(listener.Listen(SocketAddress{}, reuse));
  }
  EXPECT_EQ(listener.GetDescriptor(), fd);
  EXPECT_EQ(NetworkTesting::OpenDescriptorCount(), open);
  const SocketAddress still = BoundAddress(listener);
  // The port is part of the compared bytes, so a silent rebind to another free port would show.
  EXPECT_EQ(std::memcmp(still.Raw, bound.Raw, bound.Length), 0);
  Descriptor client = Connect(bound);
  ASSERT_NE(client.Get(), -1);
  ASSERT_TRUE(Readable(fd));
  EXPECT_EQ(listener.Accept(), 1001);
}

TEST(ListeningSocketContract, AFailedListenLeavesNoDescriptorBehind) {
  Keeper holder;
  ASSERT_TRUE(holder.Listen(Ipv4Loopback(), false));
  SocketAddress taken = BoundAddress(holder);
  Testing::TempDir directory;

  sockaddr_in foreign = NetworkTesting::LoopbackAddress();
  inet_pton(AF_INET, "192.0.2.1", &foreign.sin_addr);  // not an address of this machine
  SocketAddress unknownFamily = Ipv4Loopback();
  const sa_family_t bogus = 250;
  // The family sits at the start of the address and the length stays non-zero. The address thus
  // passes the empty check, and listening fails later, on the family.
  std::memcpy(unknownFamily.Raw, &bogus, sizeof bogus);

  struct Case {
    const char* Name;
    SocketAddress Address;
    bool Reuse;
  };
  const Case cases[] = {
      {"no address", SocketAddress{}, false},
      {"port in use", taken, false},
      {"port in use, with reuse", taken, true},
      {"foreign address", FromRaw(&foreign, sizeof foreign), false},
      {"unix path in a missing directory", UnixPath(directory / "missing/listen"), false},
      {"unknown family", unknownFamily, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t open = NetworkTesting::OpenDescriptorCount();
    Keeper listener;
    EXPECT_FALSE(listener.Listen(c.Address, c.Reuse));
    EXPECT_EQ(listener.GetDescriptor(), -1);
    EXPECT_EQ(NetworkTesting::OpenDescriptorCount(), open);
    // The socket can listen afterwards.
    EXPECT_TRUE(listener.Listen(Ipv4Loopback(), false));
  }
}

// The point of reuse: a port whose old connections linger after the server
// closed them can be listened on again at once.
TEST(ListeningSocketContract, ReuseListensAgainOnAPortWithLingeringConnections) {
  Keeper first;
  // Reuse is set on the first listener too, because Linux wants the option on both the old and the
  // new socket before it lets them share a port.
  ASSERT_TRUE(first.Listen(Ipv4Loopback(), true));
  const SocketAddress bound = BoundAddress(first);
  Descriptor client = Connect(bound);
  ASSERT_NE(client.Get(), -1);
  ASSERT_TRUE(Readable(first.GetDescriptor()));
  ASSERT_EQ(first.Accept(), 1001);
  // The server closes first, so its end lingers on the port.
  first.Handed.clear();
  // An empty read means the server's close has reached the client. Only then does the client
  // close, so the lingering state stays on the server's port.
  EXPECT_EQ(NetworkTesting::ReceiveAll(client.Get(), 1), "");
  client.Reset();
  first.Close();

  Keeper without;
  EXPECT_FALSE(without.Listen(bound, false));
  // Also shows that bind's errno survives the cleanup in Listen.
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(without.GetDescriptor(), -1);
  Keeper with;
  ASSERT_TRUE(with.Listen(bound, true));
  Descriptor again = Connect(bound);
  ASSERT_NE(again.Get(), -1);
  ASSERT_TRUE(Readable(with.GetDescriptor()));
  EXPECT_EQ(with.Accept(), 1001);
}

TEST(ListeningSocketContract, ListensOnTheWildcardAddress) {
  SocketAddress any;
  MakeAnyAddress(any, 0);
  Keeper listener;
  ASSERT_TRUE(listener.Listen(any, false));
  SocketAddress bound = BoundAddress(listener);
  sockaddr_in ipv4;
  std::memcpy(&ipv4, bound.Raw, sizeof ipv4);
  EXPECT_EQ(ipv4.sin_family, AF_INET);
  EXPECT_EQ(ipv4.sin_addr.s_addr, htonl(INADDR_ANY));
  ASSERT_NE(ipv4.sin_port, 0);
  // The wildcard is for binding, so the client goes to the loopback address with the port the
  // kernel chose.
  Descriptor client = Connect(Ipv4Loopback(ntohs(ipv4.sin_port)));
  ASSERT_NE(client.Get(), -1);
  ASSERT_TRUE(Readable(listener.GetDescriptor()));
  EXPECT_EQ(listener.Accept(), 1001);
}

}  // namespace
