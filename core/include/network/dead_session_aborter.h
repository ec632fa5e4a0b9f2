#pragma once

// The dead-session aborter: one worker thread that sends every registered
// session a keep-alive packet each period, and closes a session whose send
// fails, so that a peer that vanished without closing its stream does not
// hold a session for ever.

#include <memory>

#include "network/session_checker.h"

// Starts the worker on a thread of the thread pool. Throws the Common::Error
// of the thread creation when it cannot start; nothing is left behind then.
// Destroying the aborter stops and joins the worker without further probes.
std::shared_ptr<Network::SessionChecker> CreateDeadSessionAborter();
