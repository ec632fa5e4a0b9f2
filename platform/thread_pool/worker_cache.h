#pragma once

// The system threads behind the logical threads: a few idle ones are kept
// (ThreadPoolIdleThreadLimit, each for ThreadPoolIdleMilliseconds) and given
// the next logical threads before new ones are started.
//
// Lifetime: a system thread that leaves (idle too long, or the idle set
// full) is joined by the next start or at unload. At unload every idle
// thread is stopped and joined; a thread still running a logical thread is
// detached and leaves when that one ends, since a wait for it could last
// forever at process exit. In a child process made by fork, whose only
// thread is the forking one, the parent's system threads are forgotten.

#include <memory>

#include "logical_thread.h"

namespace ThreadPoolDetail {

// Runs the logical thread on a system thread whose signals are all blocked,
// and records that system thread's id in it before returning. False when no
// system thread could be started (or memory ran out); then the logical
// thread never runs.
bool StartLogicalThread(std::shared_ptr<LogicalThread> thread);

}  // namespace ThreadPoolDetail
