#pragma once

// Socket addresses of each family for the address tests. Every byte past an
// address's length holds Beyond, so that a helper that reads past the length
// sees something other than zeros.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "network/socket_address.h"

namespace NetworkTesting {

inline constexpr uint8_t Beyond = 0x7F;

// The first length bytes of raw, the rest Beyond.
inline SocketAddress AddressOf(const void* raw, uint32_t length) {
  SocketAddress address;
  std::memset(address.Raw, Beyond, sizeof address.Raw);
  std::memcpy(address.Raw, raw, length);
  address.Length = length;
  return address;
}

// The same address cut (or stretched) to length.
inline SocketAddress WithLength(SocketAddress address, uint32_t length) {
  for (uint32_t i = length; i < SocketAddress::Capacity; ++i) {
    address.Raw[i] = Beyond;
  }
  address.Length = length;
  return address;
}

// Empty (no address, length 0) when text is not an IPv4 address.
inline SocketAddress Ipv4(const char* text, uint16_t port = 0) {
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(port);
  if (inet_pton(AF_INET, text, &ipv4.sin_addr) != 1) {
    return SocketAddress{};
  }
  return AddressOf(&ipv4, sizeof ipv4);
}

// Empty (no address, length 0) when text is not an IPv6 address.
inline SocketAddress Ipv6(const char* text, uint16_t port = 0) {
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_port = htons(port);
  if (inet_pton(AF_INET6, text, &ipv6.sin6_addr) != 1) {
    return SocketAddress{};
  }
  return AddressOf(&ipv6, sizeof ipv6);
}

// A unix-domain address whose path field holds exactly the given bytes.
inline SocketAddress Unix(const std::string& path) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::memcpy(local.sun_path, path.data(), path.size());
  return AddressOf(&local, static_cast<uint32_t>(offsetof(sockaddr_un, sun_path) + path.size()));
}

// A zeroed address of any family, length bytes long.
inline SocketAddress OfFamily(sa_family_t family, uint32_t length) {
  sockaddr_storage raw{};
  raw.ss_family = family;
  return AddressOf(&raw, length);
}

}  // namespace NetworkTesting
