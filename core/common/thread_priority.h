#pragma once

// How thread priority levels (thread.h) map onto the priority range
// [min, max] of a scheduling policy.

#include <cstdint>
#include <optional>

namespace Common::Detail {

// 0 gives min, 1 one below the middle, 2 the middle ((min + max) / 2), 3
// max, each kept within [min, max]; no value for any other level.
std::optional<int> SchedulingPriorityForLevel(uint32_t level, int min, int max);

// A priority not above min is 0, one below the middle 1, max (or above) 3,
// anything else 2.
uint32_t LevelForSchedulingPriority(int priority, int min, int max);

}  // namespace Common::Detail
