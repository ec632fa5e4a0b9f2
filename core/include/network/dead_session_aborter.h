#pragma once

// The dead-session aborter: one worker thread that sends every registered
// session a keep-alive packet each period, and closes a session whose send
// fails, so that a peer that vanished without closing its stream does not
// hold a session for ever.

#include <memory>

#include "network/session_checker.h"

// Periods run on the monotonic clock, so a change of the system time neither
// brings probes forward nor holds them back. A worker that wakes late sends
// each due session one probe and schedules the next one period-aligned after
// now. Sessions are held weakly and probed, closed and interrupted without
// the aborter's lock, so a session may unregister from Close on any thread.
//
// Starts the worker on a thread of the thread pool. Throws the Common::Error
// of the thread creation when it cannot start; nothing is left behind then.
// Destroying the aborter stops the worker without further probes and joins
// it. When the last reference goes on the worker itself (a session that it
// closes lets go of its checker), the worker is not joined: it ends as soon
// as it is back from that session.
std::shared_ptr<Network::SessionChecker> CreateDeadSessionAborter();
