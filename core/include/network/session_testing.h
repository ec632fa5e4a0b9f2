#pragma once

// Test seams of sessions.

#include <memory>

#include "common/thread.h"

namespace Network::Testing {

// How sessions start their receive threads. A factory that returns null, or a
// handle whose GetId is 0, stands for a thread that could not be started.
using ReceiveThreadFactory = std::unique_ptr<Common::ThreadAccessor> (*)(Common::ThreadEntry entry,
                                                                         void* argument);
// Replaces the factory for sessions created from now on; null restores the
// default (a Common::Thread).
void SetReceiveThreadFactory(ReceiveThreadFactory factory);

}  // namespace Network::Testing
