// A small library whose code shows in the backtraces the tests take. Like the
// runtime's own code it is hidden but for its entry points, so a frame of
// CaptureInside can be named only by its module and offset.
//
// The empty statement after each call keeps the call from becoming a jump,
// which would leave the caller's frame out of the walk.

#include "common/backtrace.h"

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

using DumpFunction = void (*)(BacktraceCallback callback, void* context, int maxFrames);
using AssertFunction = void (*)(const char* expression, const char* file, int line);
using UnexpectedErrorFunction = void (*)(int errnoValue, const char* file, int line,
                                         const char* text);

namespace {

__attribute__((noinline)) void CaptureInside(DumpFunction dump, BacktraceCallback callback,
                                             void* context) {
  dump(callback, context, BacktraceMaxFrames);
  asm volatile("");
}

}  // namespace

// Hands the walk of dump, taken inside a hidden function, to callback.
FIXTURE_EXPORT void talvern_backtrace_fixture_capture(DumpFunction dump, BacktraceCallback callback,
                                                      void* context) {
  CaptureInside(dump, callback, context);
  asm volatile("");
}

// Calls the report functions given, so that this function is their caller.
FIXTURE_EXPORT void talvern_backtrace_fixture_assert(AssertFunction assertFailed) {
  assertFailed("fixture", "backtrace_fixture.cpp", 1);
  asm volatile("");
}

FIXTURE_EXPORT void talvern_backtrace_fixture_unexpected(UnexpectedErrorFunction report) {
  report(2, "backtrace_fixture.cpp", 2, nullptr);
  asm volatile("");
}
