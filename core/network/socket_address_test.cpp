/*
 * Checks the socket address helpers both on addresses built by hand and on live sockets. The table
 * tests feed prepared addresses to the loopback check and to GetNameInfo, using a guard byte to
 * catch writes past the buffer. The wildcard test compares raw bytes, and the last two tests query
 * a connected TCP pair and then sockets that have no answer to give. Numeric text is requested
 * throughout, so no name lookup takes part.
 */
#include "network/socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "testing/byte_pieces.h"
#include "testing/socket_address_builders.h"
#include "testing/socket_test_support.h"

namespace {

using NetworkTesting::Ipv4;
using NetworkTesting::Ipv6;
using NetworkTesting::Unix;

TEST(IsLoopbackAddress, AnswersForTheThreeLoopbackFormsOnly) {
  struct Case {
    const char* Name;
    SocketAddress Address;
    bool Loopback;
  };
  // The two shortened addresses stop at different checks. 15 bytes is below the minimum for any
  // internet address, while 20 passes that minimum and fails the IPv6 branch, which needs 8 + 16 =
  // 24.
  SocketAddress shortIpv4 = Ipv4("127.0.0.1");
  shortIpv4.Length = 15;
  SocketAddress shortIpv6 = Ipv6("::1");
  shortIpv6.Length = 20;
  const Case cases[] = {
      {"127.0.0.1", Ipv4("127.0.0.1", 80), true},
      {"::1", Ipv6("::1"), true},
      {"::ffff:127.0.0.1", Ipv6("::ffff:127.0.0.1"), true},
      {"127.0.0.2", Ipv4("127.0.0.2"), false},
      {"::ffff:127.0.0.2", Ipv6("::ffff:127.0.0.2"), false},
      {"10.0.0.1", Ipv4("10.0.0.1"), false},
      {"::2", Ipv6("::2"), false},
      {"::", Ipv6("::"), false},
      {"127.0.0.1 in 15 bytes", shortIpv4, false},
      {"::1 cut before its address ends", shortIpv6, false},
      {"unix", Unix("/tmp/loopback-not"), false},
      {"empty", SocketAddress{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackAddress(c.Address), c.Loopback) << c.Name;
  }
}

TEST(GetNameInfo, DescribesEachFamily) {
  struct Case {
    const char* Name;
    SocketAddress Address;
    uint32_t HostSize;
    bool Ok;
    std::string Text;
  };
  const std::string longPath = "/" + std::string(60, 'p');
  // "/tmp/p1" has 7 characters, so it fits in 8 bytes and fails in 7. It gives the same text
  // whether or not its zero is counted in the address length.
  const Case cases[] = {
      {"ipv4", Ipv4("127.0.0.1", 8765), 64, true, "127.0.0.1"},
      {"ipv4 other", Ipv4("192.0.2.7"), 64, true, "192.0.2.7"},
      {"ipv6", Ipv6("::1"), 64, true, "::1"},
      {"ipv6 mapped", Ipv6("::ffff:127.0.0.1"), 64, true, "::ffff:127.0.0.1"},
      {"ipv4 too small a buffer", Ipv4("127.0.0.1"), 5, false, ""},
      {"ipv4 into no buffer", Ipv4("127.0.0.1"), 0, false, ""},
      {"ipv6 into no buffer", Ipv6("::1"), 0, false, ""},
      {"path", Unix(std::string("/tmp/p1") + '\0'), 64, true, "/tmp/p1"},
      {"path without its zero", Unix("/tmp/p1"), 64, true, "/tmp/p1"},
      {"path that just fits", Unix("/tmp/p1"), 8, true, "/tmp/p1"},
      {"path one byte too long", Unix("/tmp/p1"), 7, false, ""},
      {"long path, short buffer", Unix(longPath), 32, false, ""},
      {"long path", Unix(longPath), 128, true, longPath},
      {"abstract", Unix(std::string("\0name", 5)), 64, true, "name"},
      {"abstract that just fits", Unix(std::string("\0name", 5)), 5, true, "name"},
      {"abstract too long", Unix(std::string("\0name", 5)), 4, false, ""},
      {"path into no buffer", Unix("/tmp/p1"), 0, false, ""},
      {"unnamed", Unix(""), 64, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // One byte more than GetNameInfo is told about, so a write past HostSize would change the
    // final '#'.
    std::vector<char> host(c.HostSize + 1, '#');
    const bool ok = GetNameInfo(c.Address, host.data(), c.HostSize, false);
    EXPECT_EQ(ok, c.Ok);
    if (ok) {
      EXPECT_EQ(std::string(host.data()), c.Text);
    }
    EXPECT_EQ(host[c.HostSize], '#') << "written past the buffer";
  }
}

TEST(MakeAnyAddress, IsTheIpv4WildcardWithThePortInNetworkOrder) {
  SocketAddress address;
  // Filling Raw with 0xEE makes any byte that MakeAnyAddress leaves unwritten show up in the
  // comparison.
  std::memset(address.Raw, 0xEE, sizeof address.Raw);
  MakeAnyAddress(address, 0x1234);
  ASSERT_EQ(address.Length, 16u);
  // sin_family in host order, the port big-endian, the address 0.0.0.0, zero padding.
  const sa_family_t family = AF_INET;
  // The zeros already stand for the address and the padding, so only the family and the port are
  // filled in.
  std::vector<uint8_t> expected(16, 0);
  std::memcpy(expected.data(), &family, sizeof family);
  expected[2] = 0x12;
  expected[3] = 0x34;
  EXPECT_EQ(std::vector<uint8_t>(address.Raw, address.Raw + 16), expected);
  EXPECT_EQ(address.GetFamily(), AF_INET);
}

TEST(SocketAddressQueries, GiveBothEndsOfAConnection) {
  // A real connection is needed because each end's address is chosen while connecting; the test
  // compares the two views instead of fixed values.
  NetworkTesting::ConnectedPair pair =
      NetworkTesting::MakeConnectedPair(NetworkTesting::PairKind::LoopbackTcp);
  ASSERT_NE(pair.Ours.Get(), -1);
  SocketAddress ours, peerOfOurs, peers;
  ASSERT_TRUE(GetSocketName(pair.Ours.Get(), ours));
  ASSERT_TRUE(GetPeerAddress(pair.Ours.Get(), peerOfOurs));
  ASSERT_TRUE(GetSocketName(pair.Peer.Get(), peers));
  EXPECT_EQ(ours.Length, sizeof(sockaddr_in));
  // What our end calls its peer must be what the peer calls itself, port included.
  EXPECT_EQ(std::memcmp(peerOfOurs.Raw, peers.Raw, peers.Length), 0);
  EXPECT_TRUE(IsLoopbackAddress(ours));
  EXPECT_TRUE(IsLoopbackAddress(peerOfOurs));
}

TEST(SocketAddressQueries, FailWithAnEmptyAddress) {
  // Starting from a filled address shows that a failed query empties it, rather than leaving the
  // old one to be mistaken for an answer.
  SocketAddress address = Ipv4("127.0.0.1");
  EXPECT_FALSE(GetSocketName(-1, address));
  EXPECT_EQ(address.Length, 0u);
  address = Ipv4("127.0.0.1");
  EXPECT_FALSE(GetPeerAddress(-1, address));
  EXPECT_EQ(address.Length, 0u);
  // A socket that is not connected has no peer.
  NetworkTesting::Descriptor lone(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Filled again, since the failure before has set Length to 0 and would hide a query that changed
  // nothing.
  address = Ipv4("127.0.0.1");
  EXPECT_FALSE(GetPeerAddress(lone.Get(), address));
  EXPECT_EQ(address.Length, 0u);
  // The family follows from Length being 0, whatever bytes Raw still holds.
  EXPECT_EQ(address.GetFamily(), AF_UNSPEC);
}

}  // namespace
