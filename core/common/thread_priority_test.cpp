/*
 * Checks the mapping between priority levels and a policy's priority range in both directions,
 * then the round trip over a range wide enough to keep the four levels apart.
 */
#include "thread_priority.h"

#include <gtest/gtest.h>

namespace {

using Common::Detail::LevelForSchedulingPriority;
using Common::Detail::SchedulingPriorityForLevel;

struct Range {
  int Min;
  int Max;
};
constexpr Range RealTime{1, 99};
constexpr Range TimeSharing{0, 0};

TEST(ThreadPriority, LevelsMapOntoTheRangeOfThePolicy) {
  struct Case {
    Range Policy;
    uint32_t Level;
    int Priority;
  };
  // The middle of -5 to 4 is -1 / 2, which C++ truncates to 0, so level 1 gives -1. In the
  // one-value range level 1 would be -1 and is clamped to 0.
  const Case cases[] = {
      {RealTime, 0, 1},    {RealTime, 1, 49},   {RealTime, 2, 50},   {RealTime, 3, 99},
      {TimeSharing, 0, 0}, {TimeSharing, 1, 0}, {TimeSharing, 2, 0}, {TimeSharing, 3, 0},
      {{-5, 4}, 1, -1},    {{-5, 4}, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SchedulingPriorityForLevel(c.Level, c.Policy.Min, c.Policy.Max), c.Priority)
        << "level " << c.Level << " in [" << c.Policy.Min << ", " << c.Policy.Max << "]";
  }
  EXPECT_FALSE(SchedulingPriorityForLevel(4, 1, 99).has_value());
  EXPECT_FALSE(SchedulingPriorityForLevel(0xFFFFFFFF, 0, 0).has_value());
}

TEST(ThreadPriority, PrioritiesReadBackAsLevels) {
  struct Case {
    Range Policy;
    int Priority;
    uint32_t Level;
  };
  // In a one-value range 0 is both min and max; the test against min comes first, so it reads as
  // level 0.
  const Case cases[] = {
      {RealTime, 1, 0},  {RealTime, 2, 1},  {RealTime, 49, 1},   {RealTime, 50, 2},
      {RealTime, 98, 2}, {RealTime, 99, 3}, {TimeSharing, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LevelForSchedulingPriority(c.Priority, c.Policy.Min, c.Policy.Max), c.Level)
        << "priority " << c.Priority;
  }
  // Every level set under a real-time policy reads back as itself.
  for (uint32_t level = 0; level <= 3; ++level) {
    // This would not hold for 0 to 0, where levels 1 to 3 also give priority 0 and read back as 0.
    EXPECT_EQ(LevelForSchedulingPriority(*SchedulingPriorityForLevel(level, 1, 99), 1, 99), level);
  }
}

}  // namespace
