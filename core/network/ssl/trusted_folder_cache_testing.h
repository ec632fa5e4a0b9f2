#pragma once

// Seams of the trusted folder cache, for tests.

#include <cstdint>

namespace Network::Testing {

// The parses of a trusted folder (ParseTrustedFolder) since the process
// started that GetTrustedFolder made.
uint64_t CountTrustedFolderParses();

// The wall clock, in milliseconds since 1970, against which the cache tells
// whether a parse is old enough to keep; null restores the system's. Lets a
// test keep parses of files it has just written. Set while no check runs.
void SetTrustedFolderClock(int64_t (*now)());

}  // namespace Network::Testing
