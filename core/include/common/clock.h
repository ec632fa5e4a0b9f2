#pragma once

// The wall clock as the upper layers read it directly.

#include <cstdint>

namespace Common {

// The wall-clock time in milliseconds since 1970-01-01 UTC: seconds * 1000 +
// microseconds / 1000 of the system's time of day. Follows changes of the
// system clock (not monotonic). Cannot fail.
int64_t GetCurrentTimeMs();

// The negated offset of the local time zone from UTC at the current time, in
// milliseconds: east of UTC the value is negative (UTC+1 gives -3600000).
// 0 when the local time cannot be determined.
int64_t GetLocalTimeOffsetMs();

}  // namespace Common
