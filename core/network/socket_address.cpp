// Reading, making and describing socket addresses.
#include "network/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "network/socket_utils.h"

// Capacity is exactly the size of sockaddr_un, so a unix address whose path fills the whole field
// still fits. The next check keeps room for a full IPv6 address too.
static_assert(sizeof(sockaddr_un) == SocketAddress::Capacity);
static_assert(sizeof(sockaddr_in6) <= SocketAddress::Capacity);

namespace {

constexpr uint32_t MinimumInetLength = sizeof(sockaddr_in);

// The length goes in as the room available and comes back as the address's real size, which
// exceeds the room when the kernel had to cut the address short. That counts as a failure, as does
// a socket of -1. A failure sets Length to 0, so GetFamily then answers AF_UNSPEC, but Raw is not
// cleared.
template <typename Query>
bool QueryAddress(int socket, SocketAddress& address, Query query) {
  socklen_t length = SocketAddress::Capacity;
  if (socket == -1 || query(socket, address.Get(), &length) != 0 ||
      length > SocketAddress::Capacity) {
    address.Length = 0;
    return false;
  }
  address.Length = length;
  return true;
}

// Copies the text of size bytes and its terminating zero when both fit.
bool CopyText(const char* text, size_t size, char* host, uint32_t hostSize) {
  // Equality fails as well, because the terminating zero needs a byte: 7 characters need a
  // hostSize of 8. A hostSize of 0 fails even for empty text, and host is left untouched.
  if (size >= hostSize) {
    return false;
  }
  std::memcpy(host, text, size);
  host[size] = '\0';
  return true;
}

bool DescribeUnixAddress(const SocketAddress& address, char* host, uint32_t hostSize) {
  constexpr size_t pathOffset = offsetof(sockaddr_un, sun_path);
  const char* path = reinterpret_cast<const char*>(address.Raw) + pathOffset;
  // Length decides how much of the path is real, as a path need not end in a zero. An unnamed
  // socket has no path bytes and is described by empty text.
  size_t pathBytes = address.Length > pathOffset ? address.Length - pathOffset : 0;
  // An abstract address is named by the bytes after its leading zero.
  if (pathBytes > 0 && path[0] == '\0') {
    ++path;
    --pathBytes;
  }
  // The text ends at the first zero or after pathBytes, whichever comes first.
  return CopyText(path, strnlen(path, pathBytes), host, hostSize);
}

}  // namespace

sa_family_t SocketAddress::GetFamily() const {
  if (Length < sizeof(sa_family_t)) {
    return AF_UNSPEC;
  }
  sa_family_t family;
  // Copying the bytes out avoids any demand on the alignment of Raw.
  std::memcpy(&family, Raw, sizeof family);
  return family;
}

bool GetSocketName(int socket, SocketAddress& address) {
  return QueryAddress(socket, address, getsockname);
}

bool GetPeerAddress(int socket, SocketAddress& address) {
  return QueryAddress(socket, address, getpeername);
}

bool GetNameInfo(const SocketAddress& address, char* host, uint32_t hostSize, bool resolve) {
  InitNetwork();
  // A unix address is described from its own bytes, so resolve makes no difference to it.
  if (address.GetFamily() == AF_UNIX) {
    return DescribeUnixAddress(address, host, hostSize);
  }
  // Given no room for the host, getnameinfo skips it and reports success,
  // which would leave the caller an unwritten buffer.
  if (hostSize == 0) {
    return false;
  }
  // With resolve set this may wait on a name service. A buffer too small for the text gives a
  // nonzero result and so false.
  return getnameinfo(address.Get(), address.Length, host, hostSize, nullptr, 0,
                     resolve ? 0 : NI_NUMERICHOST) == 0;
}

bool IsLoopbackAddress(const SocketAddress& address) {
  if (address.Length < MinimumInetLength) {
    return false;
  }
  switch (address.GetFamily()) {
    case AF_INET: {
      sockaddr_in ipv4;
      std::memcpy(&ipv4, address.Raw, sizeof ipv4);
      return ipv4.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    }
    case AF_INET6: {
      // Only the bytes the address holds are read.
      if (address.Length < offsetof(sockaddr_in6, sin6_addr) + sizeof(in6_addr)) {
        return false;
      }
      in6_addr ipv6;
      std::memcpy(&ipv6, address.Raw + offsetof(sockaddr_in6, sin6_addr), sizeof ipv6);
      static constexpr uint8_t mappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
      return IN6_IS_ADDR_LOOPBACK(&ipv6) ||
             std::memcmp(&ipv6, mappedLoopback, sizeof mappedLoopback) == 0;
    }
    default:
      return false;
  }
}

void MakeAnyAddress(SocketAddress& address, uint16_t port) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  // Clearing all of Raw removes what a longer, earlier address left beyond the bytes copied next.
  std::memset(address.Raw, 0, sizeof address.Raw);
  std::memcpy(address.Raw, &any, sizeof any);
  address.Length = sizeof any;
}
