#pragma once

// A socket address of any family the system uses (IPv4, IPv6, unix-domain)
// and the functions that read, make and describe one. Safe from any thread.

#include <sys/socket.h>

#include <cstdint>

// The raw address bytes as the system calls take them, and how many of them
// are valid; length 0 means no address. Bytes past the length are unused.
struct SocketAddress {
  static constexpr uint32_t Capacity = 110;  // the largest, a unix-domain address

  alignas(sockaddr_storage) uint8_t Raw[Capacity] = {};
  uint32_t Length = 0;

  sockaddr* Get() { return reinterpret_cast<sockaddr*>(Raw); }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(Raw); }
  // The address family; AF_UNSPEC when no address is held.
  sa_family_t GetFamily() const;
};

// The local and the peer address of a socket descriptor. False, with the
// length set to 0, for descriptor -1 or when the system call fails.
bool GetSocketName(int socket, SocketAddress& address);
bool GetPeerAddress(int socket, SocketAddress& address);

// Writes the address as text into host, hostSize bytes with the terminating
// zero. A unix-domain address gives its path (an abstract one the name after
// its leading zero byte); other families their numeric host, or the resolved
// name when resolve is set. False when the text does not fit or the address
// cannot be described.
bool GetNameInfo(const SocketAddress& address, char* host, uint32_t hostSize, bool resolve);

// True for 127.0.0.1, ::1 and ::ffff:127.0.0.1 only (127.0.0.2 is not
// loopback here); false for an address shorter than 16 bytes.
bool IsLoopbackAddress(const SocketAddress& address);

// The IPv4 wildcard address with port (host byte order), 16 bytes long.
void MakeAnyAddress(SocketAddress& address, uint16_t port);
