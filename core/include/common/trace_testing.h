#pragma once

// Test seams of the trace dispatch.

#include <memory>

#include "common/trace.h"

namespace Common::Testing {
// Installs sinks for the rest of the process (through its exit, for static
// destructors and late threads that trace), or until removed. Dispatch reads
// the registry without a lock, so install and remove only while no other
// thread traces (a test's set-up and tear-down).
void InstallTraceSink(std::shared_ptr<TraceSink> sink);
void InstallTraceCallbacks(const TraceCallbacks& callbacks);
void RemoveTraceSinks();
}  // namespace Common::Testing
