#pragma once

// Times in milliseconds since 1970 as the system calls that set file times
// take them.

#include <sys/time.h>

#include <cstdint>

// Rounded down to whole seconds, so that the microseconds stay in 0..999000
// also before 1970.
inline timeval SplitMilliseconds(int64_t milliseconds) {
  int64_t seconds = milliseconds / 1000;
  int64_t rest = milliseconds % 1000;
  if (rest < 0) {
    --seconds;
    rest += 1000;
  }
  return timeval{static_cast<time_t>(seconds), static_cast<suseconds_t>(rest * 1000)};
}
