#pragma once

// A pipe used as a byte stream, so that a session can run over it.

#include <memory>

#include "network/pipe.h"
#include "network/stream_socket.h"

// A stream of type SocketType::Pipe that takes the pipe over and registers in
// the live-socket set. A send sends its buffers one after the other (an
// empty first buffer fails the send); a receive fills the first buffer, and
// the second once the first is full, whatever partial says, and returns the
// bytes placed, also when an interruption or the end of the stream cut it
// short. (Over a pipe that was not made by this library only whole buffers
// can be counted.)
// ShutdownSend shuts the pipe down: the peer sees the end of the stream,
// every later send fails and the next receive that waits returns 0 once. Serialize writes the
// single tag byte 4 and hands the pipe's descriptor over. GetImplementation is null, and the
// no-delay and keep-alive settings are accepted without effect.
// Throws std::bad_alloc; the pipe is then destroyed.
std::unique_ptr<Network::StreamSocket> CreatePipeSocket(std::unique_ptr<Network::Pipe> pipe);
