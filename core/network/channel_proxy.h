#pragma once

// The stream through which owners use a channel, and its only lasting owner:
// the session keeps weak references, and its receive thread holds strong ones
// only while it works on the channel. Destroying the proxy releases the
// channel. A channel cannot be handed over: Serialize does nothing.

#include <memory>

#include "network/stream_socket.h"

namespace Network {

class Channel;

std::unique_ptr<StreamSocket> CreateChannelProxy(std::shared_ptr<Channel> channel);

}  // namespace Network
