// The address helpers as tables: which addresses count as loopback, the text
// of each family's address within a given buffer, and the bytes of the
// wildcard address.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "network/socket_address.h"
#include "testing/byte_pieces.h"
#include "testing/socket_address_builders.h"

namespace {

using Testing::Bytes;

using NetworkTesting::OfFamily;
using NetworkTesting::Unix;
using NetworkTesting::WithLength;

// An empty address is reported here with its text, because a row that expects false would
// otherwise pass on it unnoticed. EXPECT is used since the ASSERT macros cannot return from a
// function that yields a value.
SocketAddress V4(const char* text, uint16_t port = 0) {
  const SocketAddress address = NetworkTesting::Ipv4(text, port);
  EXPECT_NE(address.Length, 0u) << text;
  return address;
}

// Guards the IPv6 rows against an empty address in the same way as V4.
SocketAddress V6(const char* text, uint16_t port = 0) {
  const SocketAddress address = NetworkTesting::Ipv6(text, port);
  EXPECT_NE(address.Length, 0u) << text;
  return address;
}

TEST(IsLoopbackAddressContract, TrueForTheThreeLoopbackFormsOnly) {
  struct Case {
    const char* Name;
    SocketAddress Address;
    bool Loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", V4("127.0.0.1"), true},
      {"127.0.0.1 with a port", V4("127.0.0.1", 8765), true},
      {"127.0.0.1 in exactly 16 bytes", WithLength(V4("127.0.0.1"), 16), true},
      {"::1", V6("::1"), true},
      {"::1 with a port", V6("::1", 443), true},
      {"::ffff:127.0.0.1", V6("::ffff:127.0.0.1"), true},
      {"127.0.0.2", V4("127.0.0.2"), false},
      {"127.1.0.1", V4("127.1.0.1"), false},
      {"0.0.0.0", V4("0.0.0.0"), false},
      {"1.0.0.127", V4("1.0.0.127"), false},
      {"192.0.2.1", V4("192.0.2.1"), false},
      {"::ffff:127.0.0.2", V6("::ffff:127.0.0.2"), false},
      {"::127.0.0.1", V6("::127.0.0.1"), false},
      {"::ffff:0:127.0.0.1", V6("::ffff:0:127.0.0.1"), false},
      {"::", V6("::"), false},
      {"::2", V6("::2"), false},
      {"1::1", V6("1::1"), false},
      {"fe80::1", V6("fe80::1"), false},
      {"127.0.0.1 in 15 bytes", WithLength(V4("127.0.0.1"), 15), false},
      {"127.0.0.1 in 8 bytes", WithLength(V4("127.0.0.1"), 8), false},
      {"::1 in 16 bytes", WithLength(V6("::1"), 16), false},
      {"::1 cut in its last byte", WithLength(V6("::1"), 23), false},
      {"unix path", Unix("/tmp/some/socket/path"), false},
      {"unknown family", OfFamily(250, 28), false},
      {"no address", SocketAddress{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackAddress(c.Address), c.Loopback) << c.Name;
  }
}

// Each row gives a buffer size and the expected outcome, with pairs of rows on either side of the
// exact fit.
TEST(GetNameInfoContract, WritesTheTextWithItsZeroOnlyWhenItFits) {
  struct Case {
    const char* Name;
    SocketAddress Address;
    uint32_t HostSize;
    bool Ok;
    std::string Text;
  };
  // The path field holds 108 bytes, so this text needs a buffer of 109 once its zero is added, and
  // 108 must fail.
  const std::string longest(sizeof(sockaddr_un::sun_path), 'q');  // no room for a zero
  const std::string longPath = "/" + std::string(70, 'l');
  const Case cases[] = {
      {"ipv4", V4("127.0.0.1", 80), 64, true, "127.0.0.1"},
      {"ipv4 just fits", V4("127.0.0.1"), 10, true, "127.0.0.1"},
      {"ipv4 one byte short", V4("127.0.0.1"), 9, false, ""},
      {"ipv4 other", V4("203.0.113.254"), 64, true, "203.0.113.254"},
      {"ipv6", V6("2001:db8::17"), 64, true, "2001:db8::17"},
      {"ipv6 loopback just fits", V6("::1"), 4, true, "::1"},
      {"ipv6 loopback one byte short", V6("::1"), 3, false, ""},
      {"ipv6 mapped", V6("::ffff:127.0.0.1"), 64, true, "::ffff:127.0.0.1"},
      {"path with its zero", Unix(std::string("/run/p", 7)), 64, true, "/run/p"},
      {"path without a zero", Unix("/run/p"), 64, true, "/run/p"},
      {"path followed by other bytes", Unix(std::string("/run/p\0xyz", 10)), 64, true, "/run/p"},
      {"path just fits", Unix("/run/p"), 7, true, "/run/p"},
      {"path one byte short", Unix("/run/p"), 6, false, ""},
      {"long path", Unix(longPath), 128, true, longPath},
      {"long path in a small buffer", Unix(longPath), 32, false, ""},
      {"path filling the whole field", Unix(longest), 109, true, longest},
      {"path filling the whole field, no room for the zero", Unix(longest), 108, false, ""},
      {"abstract name", Unix(std::string("\0name", 5)), 64, true, "name"},
      {"abstract name just fits", Unix(std::string("\0name", 5)), 5, true, "name"},
      {"abstract name one byte short", Unix(std::string("\0name", 5)), 4, false, ""},
      {"abstract name with a zero after it", Unix(std::string("\0name\0", 6)), 64, true, "name"},
      {"unnamed", Unix(""), 64, true, ""},
      {"unnamed, no room at all", Unix(""), 0, false, ""},
      {"path, no room at all", Unix("/p"), 0, false, ""},
      {"unknown family", OfFamily(250, 16), 64, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Unix rows run both ways and must give the same result, since resolve has no bearing on them.
    for (const bool resolve : {false, true}) {
      // Resolving asks a name service for internet addresses; only the local
      // ones are asked here.
      if (resolve && c.Address.GetFamily() != AF_UNIX) {
        continue;
      }
      SCOPED_TRACE(resolve ? "resolve" : "numeric");
      // The extra byte is a guard: GetNameInfo is told of HostSize bytes only, so the last '#'
      // must survive. It also gives the rows with a size of 0 a real buffer to point at.
      std::vector<char> host(c.HostSize + 1, '#');
      const bool ok = GetNameInfo(c.Address, host.data(), c.HostSize, resolve);
      EXPECT_EQ(ok, c.Ok);
      // The text is compared only where success was both expected and reported; a mismatch has
      // already failed above.
      if (ok && c.Ok) {
        // The search leaves out the guard byte, so a missing zero is reported rather than read
        // past.
        const auto end = std::find(host.begin(), host.end() - 1, '\0');
        ASSERT_NE(end, host.end() - 1) << "no terminating zero";
        EXPECT_EQ(std::string(host.begin(), end), c.Text);
      }
      EXPECT_EQ(host[c.HostSize], '#') << "written past the buffer";
    }
  }
}

TEST(MakeAnyAddressContract, IsTheIpv4WildcardWithThePortBigEndian) {
  // The family is two bytes in host order, so the 0x02, 0x00 that opens each row holds only on a
  // little-endian machine.
  static_assert(std::endian::native == std::endian::little, "the family bytes below");
  struct Case {
    uint16_t Port;
    Bytes Expected;  // sockaddr_in: family (host order), port, address, zero padding
  };
  const Bytes zeros(12, 0);
  // Port 8765 is 0x223D, so its bytes are 0x22 then 0x3D. Ports 1 and 0xFF00 would trade places if
  // the bytes were swapped, whereas 0 and 0xFFFF look the same either way.
  const Case cases[] = {
      {0, Testing::Cat({{0x02, 0x00, 0x00, 0x00}, zeros})},
      {1, Testing::Cat({{0x02, 0x00, 0x00, 0x01}, zeros})},
      {8765, Testing::Cat({{0x02, 0x00, 0x22, 0x3D}, zeros})},
      {0x1234, Testing::Cat({{0x02, 0x00, 0x12, 0x34}, zeros})},
      {0xFF00, Testing::Cat({{0x02, 0x00, 0xFF, 0x00}, zeros})},
      {0xFFFF, Testing::Cat({{0x02, 0x00, 0xFF, 0xFF}, zeros})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Port);
    // Whatever the address held before does not show through.
    SocketAddress address = Unix("/previous/address/with/a/long/path/in/it");
    MakeAnyAddress(address, c.Port);
    // A wrong length ends the test here, before the bytes are compared.
    ASSERT_EQ(address.Length, 16u);
    EXPECT_EQ(Bytes(address.Raw, address.Raw + 16), c.Expected);
    EXPECT_EQ(address.GetFamily(), AF_INET);
    // The wildcard takes in loopback traffic when bound, yet it is not itself a loopback address.
    EXPECT_FALSE(IsLoopbackAddress(address));
    char host[32];
    ASSERT_TRUE(GetNameInfo(address, host, sizeof host, false));
    EXPECT_STREQ(host, "0.0.0.0");
  }
}

}  // namespace
