#pragma once

// TCP streams over accepted or handed-over descriptors.

#include <memory>

#include "network/stream_socket.h"

// Wraps a connected TCP descriptor, which the stream takes over: no-delay on,
// non-blocking, registered in the live-socket set. Every wait of its sends and
// receives can be broken by Interrupt. The stream's GetImplementation is the
// Socket that owns the descriptor; GetType answers SocketType::Tcp.
//
// Throws Common::Error ErrorSocketStopperCreate when the stopper's pipes
// cannot be made, or std::bad_alloc; the descriptor then stays the caller's.
std::unique_ptr<Network::InterruptibleSocket> CreateInterruptibleSocket(int descriptor);
