#pragma once

// Rebuilding a stream socket that another local process handed over.
//
// A process that accepted a connection passes its descriptor over the agent
// pipe, and beside it a byte record that describes the socket owning the
// descriptor: a TCP socket (the tag byte 2, or 0 from older writers), a pipe
// socket (4), a wrapper around another record (3, from older writers), or a
// TLS socket (1) with its session, certificate, private key, the record of
// the socket underneath and its certificate path. A TLS socket is rebuilt
// around the same descriptor and runs its handshake again before it is
// returned. Every stream socket writes its record with Serialize.
//
// The record is outside input: every length is checked against the bytes
// that remain, wrappers nest only a few levels, and a failure throws
// Common::Error 0x30002 (or the TLS errors of a failed handshake).

#include <cstdint>
#include <memory>

#include "network/socket_descriptor.h"
#include "network/ssl/check_certificate.h"
#include "network/stream_socket.h"

namespace Network {

// Reads one record from position (advanced past what was read) up to end
// and rebuilds its socket over the descriptor, which the socket takes out of
// the holder; a descriptor left in the holder after a failure stays the
// caller's to close (through the holder). A TLS socket checks its peer's
// certificates with check (may be empty). Returns null, without error, for a
// tag above 4.
std::unique_ptr<StreamSocket> DeserializeSocket(const uint8_t*& position, const uint8_t* end,
                                                std::unique_ptr<SocketDescriptor>& descriptor,
                                                std::shared_ptr<CheckCertificateCallback> check);

}  // namespace Network
