// Points in time: the range, minute arithmetic across months, leap years
// and the ends of the range, and comparisons.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "testing/assertion_log.h"

namespace {

using Common::DateTime;

// Out-of-range input comes back as an invalid value instead of failing here, so the tests can
// probe both sides of a limit through the same call.
DateTime Utc(int64_t seconds, int32_t nanoseconds = 0) {
  DateTime value;
  value.FromSeconds(DateTime::Utc, seconds, nanoseconds);
  return value;
}

// "YYYY-MM-DD hh:mm:ss" of the broken-down fields.
std::string Fields(const DateTime& value) {
  const std::tm& tm = value.GetTm();
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The longest text expected
  // here, with an eight-digit year, takes 23 characters.
  snprintf(text, sizeof text, "%lld-%02d-%02d %02d:%02d:%02d",
           static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return text;
}

TEST(DateTimeRange, TheEndsOfTheRangeAndOneSecondBeyond) {
  const DateTime min = Utc(-11644473600);
  ASSERT_TRUE(min.IsValid());
  EXPECT_EQ(Fields(min), "1601-01-01 00:00:00");
  EXPECT_EQ(min.GetTm().tm_yday, 0);
  EXPECT_EQ(min.GetTm().tm_wday, 1);  // a Monday

  // The last nanosecond of the last second: one second more, 922337189107200, is in the refused
  // list below.
  const DateTime max = Utc(922337189107199, 999999999);
  ASSERT_TRUE(max.IsValid());
  EXPECT_EQ(Fields(max), "29229671-12-31 23:59:59");

  // Besides the two nearest neighbours, the extremes catch range checks that overflow on such
  // input. INT64_MIN is also the marker for an invalid value, so INT64_MIN + 1 shows that its
  // neighbour is refused by range and not by equality with the marker.
  for (int64_t outside : {int64_t{-11644473601}, int64_t{922337189107200}, INT64_MIN, INT64_MAX,
                          INT64_MIN + 1}) {
    const DateTime value = Utc(outside);
    EXPECT_FALSE(value.IsValid()) << outside;
    EXPECT_EQ(value.GetSeconds(), DateTime::InvalidSeconds) << outside;
    EXPECT_EQ(value.GetNanoseconds(), 0) << outside;
    EXPECT_EQ(value.GetTm().tm_year, 0) << outside;
    EXPECT_EQ(value.GetTm().tm_mday, 0) << outside;
  }

  EXPECT_EQ(DateTime::MinValue.GetSeconds(), -11644473600);
  EXPECT_EQ(DateTime::MinValue.GetNanoseconds(), 0);
  EXPECT_EQ(DateTime::MinValue.GetKind(), DateTime::Utc);
  EXPECT_EQ(DateTime::MaxValue.GetSeconds(), 922337189107199);
  EXPECT_EQ(DateTime::MaxValue.GetNanoseconds(), 999999999);
  EXPECT_EQ(DateTime::MaxValue.GetKind(), DateTime::Utc);
  EXPECT_EQ(Fields(DateTime::MaxValue), "29229671-12-31 23:59:59");

  // A default-constructed value is invalid, and its seconds are the smallest 64-bit number, which
  // the ordering in the Compare test relies on.
  const DateTime invalid;
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ(invalid.GetSeconds(), INT64_MIN);
}

TEST(DateTimeRange, NanosecondsOutsideASecondAreInvalid) {
  // Nanoseconds run from 0 to 999999999. An excess is refused, not carried: 1000000000 does not
  // become second 1, nor does -1 borrow from the second before.
  EXPECT_TRUE(Utc(0, 999999999).IsValid());
  EXPECT_FALSE(Utc(0, 1000000000).IsValid());
  EXPECT_FALSE(Utc(0, -1).IsValid());
}

TEST(DateTimeRange, KnownInstants) {
  struct Case {
    int64_t seconds;
    const char* fields;
  };
  // -1 needs division that rounds down: rounding toward zero would put it on day 0 instead of the
  // day before. The 2000 and 1900 entries cover a century year with a leap day and one without.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {-1, "1969-12-31 23:59:59"},
      {951782400, "2000-02-29 00:00:00"},
      {951868800, "2000-03-01 00:00:00"},
      {-2203891200, "1900-03-01 00:00:00"},
      {4102444800, "2100-01-01 00:00:00"},
      {253402300799, "9999-12-31 23:59:59"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fields(Utc(c.seconds)), c.fields) << c.seconds;
}

TEST(DateTimeAddMinutes, UtcAdditionsMoveTheSecondsByExactlySixtyPerMinute) {
  struct Case {
    int64_t start;
    int64_t minutes;
    const char* fields;  // null: the result is invalid
  };
  const int64_t max = DateTime::MaxSeconds;
  const int64_t min = DateTime::MinSeconds;
  // The span max - min is 922348833580799 seconds, or 15372480559679 whole minutes and 59 seconds.
  // So min plus those minutes ends at 23:59:00, one minute more passes max by a second, and going
  // back from max ends at 00:00:59. INT64_MAX minutes would overflow when turned into seconds,
  // while INT64_MAX / 60 survives the multiplication and must fail on the range alone.
  const Case cases[] = {
      {951868800, -1, "2000-02-29 23:59:00"},    // 2000-03-01: a leap year
      {-2203891200, -1, "1900-02-28 23:59:00"},  // 1900-03-01: not a leap year
      {951782400, 0, "2000-02-29 00:00:00"},
      {0, 59, "1970-01-01 00:59:00"},
      {0, 60, "1970-01-01 01:00:00"},
      {0, -60, "1969-12-31 23:00:00"},
      {0, -61, "1969-12-31 22:59:00"},
      {0, 1440, "1970-01-02 00:00:00"},
      {0, -1440, "1969-12-31 00:00:00"},
      {0, 525600, "1971-01-01 00:00:00"},
      {0, 44640, "1970-02-01 00:00:00"},
      {946684799, 1, "2000-01-01 00:00:59"},
      {0, 1000000000, "3871-04-29 10:40:00"},
      {0, -1000000000, nullptr},  // the year 68: before the range
      {min, (max - min) / 60, "29229671-12-31 23:59:00"},
      {min, (max - min) / 60 + 1, nullptr},
      {max, -((max - min) / 60), "1601-01-01 00:00:59"},
      {max, 1, nullptr},
      {min, -1, nullptr},
      {max, INT64_MAX, nullptr},
      {min, INT64_MIN, nullptr},
      {0, INT64_MAX, nullptr},
      {0, INT64_MIN, nullptr},
      {0, INT64_MAX / 60, nullptr},
      {0, INT64_MIN / 60, nullptr},
      {0, 2147483647LL * 1440, "5881580-07-11 00:00:00"},  // days beyond a 32-bit field
      {0, 3000000LL * 525949, "3001968-11-10 08:00:00"},
      {0, 30000000LL * 525949, nullptr},
  };
  for (const Case& c : cases) {
    DateTime value = Utc(c.start);
    ASSERT_TRUE(value.IsValid()) << c.start;
    value.AddMinutes(c.minutes);
    const std::string what = std::to_string(c.start) + " + " + std::to_string(c.minutes);
    if (c.fields == nullptr) {
      // The fields are printed on failure, to show which date an addition that should have been
      // refused produced.
      EXPECT_FALSE(value.IsValid()) << what << " gave " << Fields(value);
      continue;
    }
    ASSERT_TRUE(value.IsValid()) << what;
    EXPECT_EQ(Fields(value), c.fields) << what;
    // Computed only for rows with a valid result: for a row such as INT64_MAX minutes this product
    // would itself overflow, which is undefined for signed numbers.
    EXPECT_EQ(value.GetSeconds(), c.start + c.minutes * 60) << what;
    EXPECT_EQ(value.GetKind(), DateTime::Utc) << what;
  }
}

TEST(DateTimeAddMinutes, AnInvalidValueAssertsAndStaysInvalid) {
  Testing::AssertionLog log;
  DateTime value;
  value.AddMinutes(5);
  EXPECT_FALSE(value.IsValid());
  // Exactly one assertion is expected, compared by the text of its condition, so rewording the
  // condition in AddMinutes means changing this line too.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"IsValid()"});
}

TEST(DateTimeCompare, BySecondsThenNanosecondsAndInvalidFirst) {
  const DateTime invalid;
  const DateTime a = Utc(100, 5);
  const DateTime b = Utc(100, 6);
  const DateTime c = Utc(101, 0);
  DateTime local;
  // Same seconds and nanoseconds as a, so the two differ in kind alone.
  local.FromSeconds(DateTime::Local, 100, 5);
  EXPECT_EQ(a.Compare(a), 0);
  EXPECT_EQ(a.Compare(local), 0);  // the kind does not count
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  // b has the larger nanoseconds but the smaller second, so this fails if nanoseconds are weighed
  // before seconds.
  EXPECT_EQ(b.Compare(c), -1);
  EXPECT_EQ(invalid.Compare(Utc(DateTime::MinSeconds)), -1);
  EXPECT_EQ(DateTime::MinValue.Compare(invalid), 1);
  EXPECT_EQ(invalid.Compare(DateTime()), 0);
}

TEST(DateTimeCompare, MillisecondsSinceTruncatesTheNanosecondTermTowardZero) {
  struct Case {
    int64_t seconds, nanoseconds, otherSeconds, otherNanoseconds, milliseconds;
  };
  // The seconds' difference times 1000 and the nanoseconds' difference divided by 1000000 are
  // worked out apart, then added. So one elapsed nanosecond counts as 1 ms in the first row, and
  // the fifth gives -1000 + 999 = -1. The last row spans the whole range and still fits in 64
  // bits.
  const Case cases[] = {
      {10, 0, 9, 999999999, 1},        // 1000 + (-999999999 / 1000000) = 1000 - 999
      {10, 999999, 10, 0, 0},          // 999999 ns is not a millisecond
      {10, 0, 10, 999999, 0},          // nor is -999999 ns
      {10, 1000000, 10, 0, 1},
      {9, 999999999, 10, 0, -1},
      {0, 0, -11644473600, 0, 11644473600000},
      {922337189107199, 999999999, -11644473600, 0, 922348833580799999},
  };
  for (const Case& c : cases) {
    const DateTime value = Utc(c.seconds, static_cast<int32_t>(c.nanoseconds));
    const DateTime other = Utc(c.otherSeconds, static_cast<int32_t>(c.otherNanoseconds));
    EXPECT_EQ(value.MillisecondsSince(other), c.milliseconds) << c.seconds << "." << c.nanoseconds;
  }
}

TEST(DateTimeCompare, InvalidOperandsAssertAndStillGiveABoundedResult) {
  Testing::AssertionLog log;
  const DateTime invalid;
  const int64_t forward = DateTime::MaxValue.MillisecondsSince(invalid);
  const int64_t backward = invalid.MillisecondsSince(DateTime::MaxValue);
  // Only the sign is fixed, not the size: the invalid side holds INT64_MIN seconds, so a plain
  // subtraction from the maximum would overflow and could flip it.
  EXPECT_GT(forward, 0);
  EXPECT_LT(backward, 0);
  EXPECT_EQ(invalid.GetMilliseconds(), 0);
  // One entry per call above, in call order; the last comes from GetMilliseconds, which asserts
  // and still answers 0.
  const std::vector<std::string> expected{"IsValid() && rhs.IsValid()",
                                          "IsValid() && rhs.IsValid()", "IsValid()"};
  EXPECT_EQ(log.Take(), expected);
}

TEST(DateTimeNow, NowIsAWholeNumberOfMilliseconds) {
  // Repeated because a single reading could be a whole millisecond by chance.
  for (int i = 0; i < 20; ++i) {
    const DateTime utc = DateTime::NowUtc();
    const DateTime local = DateTime::NowLocal();
    ASSERT_TRUE(utc.IsValid());
    ASSERT_TRUE(local.IsValid());
    EXPECT_EQ(utc.GetNanoseconds() % 1000000, 0);
    EXPECT_EQ(local.GetNanoseconds() % 1000000, 0);
    EXPECT_EQ(utc.GetKind(), DateTime::Utc);
    EXPECT_EQ(local.GetKind(), DateTime::Local);
    EXPECT_EQ(utc.GetMilliseconds(), utc.GetNanoseconds() / 1000000);
    // The fine wall clock, read after: time() reads a coarse clock that may
    // still show the previous second.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t wall = static_cast<int64_t>(now.tv_sec);
    EXPECT_LE(utc.GetSeconds(), wall);
    // Two seconds of slack allow for a pause between taking utc and reading the wall clock.
    EXPECT_GE(utc.GetSeconds(), wall - 2);
  }
}

}  // namespace
