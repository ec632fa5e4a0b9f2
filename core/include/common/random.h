#pragma once

// Random bytes from the kernel's cryptographically secure generator.
//
// GUIDs made from these bytes name single-sign-on tickets, which are secrets,
// so there is no weaker substitute: when the kernel gives no randomness the
// call fails and the caller must not use the buffer.

#include <cstddef>

// Fills count bytes of buffer. Retries reads that a signal interrupted and
// continues after short reads; count 0 succeeds at once. On any other failure
// it reports the system error as an assertion (ReportUnexpectedError) and
// returns false; the buffer's contents are then unspecified. Safe from any
// thread; keeps no state.
[[nodiscard]] bool GetRandomBytes(void* buffer, size_t count);
