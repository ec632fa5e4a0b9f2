#pragma once

// The process-wide set of live sockets. Every TCP and pipe socket registers
// itself when it is built and unregisters when it is destroyed; when the
// library unloads, it waits until the set is empty, so that no socket's code
// runs on after the library has gone. The wait is bounded: a socket that was
// never destroyed is reported as an assertion after a few seconds and the
// unload goes on.
//
// Both functions are safe from any thread and never block on a socket.

namespace Network {

class StreamSocket;

// Adds socket (borrowed; the pointer only identifies it). Throws
// std::bad_alloc when the set cannot grow; then nothing was added.
void RegisterSocket(const StreamSocket* socket);
// Removes socket; a pointer that is not registered is ignored. Never throws.
void UnregisterSocket(const StreamSocket* socket) noexcept;

}  // namespace Network
