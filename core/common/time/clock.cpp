// The two wall-clock readings that the upper layers use directly.
#include <sys/time.h>

#include <ctime>

#include "common/clock.h"

namespace Common {

int64_t GetCurrentTimeMs() {
  // gettimeofday fails only for a bad address, which this is not.
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int64_t GetLocalTimeOffsetMs() {
  time_t now = time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) {
    return 0;
  }
  return -static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

}  // namespace Common
