#pragma once

// Test seams of the assertion reports.

#include <functional>

#include "common/assert.h"

namespace Common::Testing {
// Sees every report before the mode's actions, also when the mode disables
// them (expression null for a report without expression, report null when it
// could not be formatted). Called on the reporting thread; an exception it
// throws is swallowed (the unwinding of a thread that ends itself goes on). One observer per
// process; pass an empty function to remove it. For tests only.
using AssertionObserver =
    std::function<void(const char* expression, const char* file, int line, const char* report)>;
void SetAssertionObserver(AssertionObserver observer);
}  // namespace Common::Testing
