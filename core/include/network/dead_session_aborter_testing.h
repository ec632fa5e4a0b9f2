#pragma once

// Test seams of the dead-session aborters: their clock, a look at each wait
// their workers choose, and a way to make a worker look at its schedule
// again after a test moved the clock.

#include <cstdint>

#include "network/session_checker.h"

namespace Network::Testing {

// Milliseconds on a clock that only moves forward.
using AborterClock = int64_t (*)();

// Replaces the clock of every aborter and answers the clock it replaced;
// null restores the system's monotonic clock, the default, which a change of
// the system time does not move. Set it only while no aborter runs. For tests
// only.
AborterClock SetDeadSessionAborterClock(AborterClock clock);

// Called on every aborter's worker just before each of its waits, with the
// wait's milliseconds (Common::Event::Infinite: without limit), after the
// keep-alives of the pass before it were sent; null removes it. For tests
// only.
using AborterWaitObserver = void (*)(uint32_t milliseconds);
void SetDeadSessionAborterWaitObserver(AborterWaitObserver observer);

// Wakes the worker of aborter, which CreateDeadSessionAborter made, for a
// pass over its schedule as a registration would. For tests only.
void WakeDeadSessionAborter(SessionChecker& aborter);

}  // namespace Network::Testing
