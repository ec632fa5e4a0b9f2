#pragma once

// Assertions that report and carry on.
//
// A failed check formats "Assertion failed: %s, file %s, line %d" and acts as
// the process assertion mode ("KORVANE_SAFE_ASSERT", read once per process)
// selects: keep a copy, print it, hand it to the event hook, add a backtrace,
// break into an attached debugger, or abort. In every mode but "abort" the
// caller continues and must go on with a safe result. Reports are made with
// the thread's cancellation disabled, so they may be made from noexcept code:
// a Terminate (thread.h) that comes meanwhile takes effect after the report.

void AssertFailed(const char* expression, const char* file, int line);

// Reports an unexpected system error as an assertion without expression:
// "<module>: <file>:<line>: [<text>: ]Unexpected error: <strerror>."
void ReportUnexpectedError(int errnoValue, const char* file, int line, const char* text = nullptr);

#define TALVERN_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::AssertFailed(#condition, __FILE__, __LINE__))
