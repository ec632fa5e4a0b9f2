#include "thread_priority.h"

#include <algorithm>

namespace Common::Detail {

std::optional<int> SchedulingPriorityForLevel(uint32_t level, int min, int max) {
  const int middle = (min + max) / 2;
  int priority;
  switch (level) {
    case 0:
      priority = min;
      break;
    case 1:
      priority = middle - 1;
      break;
    case 2:
      priority = middle;
      break;
    case 3:
      priority = max;
      break;
    default:
      return std::nullopt;
  }
  // Below the middle of a one-value range (time-sharing: 0 to 0) lies
  // outside it; the system would refuse it.
  return std::clamp(priority, min, max);
}

uint32_t LevelForSchedulingPriority(int priority, int min, int max) {
  const int middle = (min + max) / 2;
  if (priority <= min) {
    return 0;
  }
  if (priority < middle) {
    return 1;
  }
  if (priority >= max) {
    return 3;
  }
  return 2;
}

}  // namespace Common::Detail
