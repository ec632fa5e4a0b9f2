/*
 * Checks calendar values made from epoch seconds: the exact range, minute additions, differences,
 * ordering and the current time, in UTC and in zones with daylight saving. Expected values are
 * mostly tables of text, compared with what Describe prints, so one string covers date, clock,
 * zone and validity. The UTC tests run in the test process itself. The zone tests change TZ, which
 * is process-wide, so they run in death-test children that report through their exit code.
 */
#include "common/date_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "common/assert.h"
#include "common/clock.h"
#include "testing/assertion_log.h"

namespace {

using Common::DateTime;

// The 64-bit extremes serve both as hostile inputs and as the expected saturated results of
// MillisecondsSince.
constexpr int64_t Int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t Int64Min = std::numeric_limits<int64_t>::min();

// The calendar fields as text, with the zone and daylight-saving flag for
// local values; "invalid" for the invalid value.
std::string Describe(const DateTime& time) {
  // An invalid value has zeroed fields, which would print as the plausible-looking "1900-01-00
  // 00:00:00", so it gets a word of its own.
  if (!time.IsValid()) {
    return "invalid";
  }
  const std::tm& f = time.GetTm();
  char text[128];
  // The year is widened before 1900 is added, and tm_mon counts from 0: tm_year 124 with tm_mon 2
  // prints as 2024-03.
  std::snprintf(text, sizeof text, "%lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(f.tm_year) + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                f.tm_min, f.tm_sec);
  std::string result = text;
  if (time.GetKind() == DateTime::Local) {
    // A null tm_zone prints as "?" rather than being appended as a string. A negative tm_isdst
    // means unknown and is not shown as daylight saving.
    result += std::string(" ") + (f.tm_zone ? f.tm_zone : "?") + (f.tm_isdst > 0 ? " dst" : "");
  }
  return result;
}

// Makes a UTC value without checking its input: seconds or nanoseconds out of range come back as
// the invalid value, which the tests rely on.
DateTime Utc(int64_t seconds, int32_t nanoseconds = 0) {
  DateTime time;
  time.FromSeconds(DateTime::Utc, seconds, nanoseconds);
  return time;
}

// Leaves out tm_zone, a pointer for which equal text need not mean equal addresses. The test of
// the constants compares that text separately.
bool SameFields(const std::tm& a, const std::tm& b) {
  return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
         a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year &&
         a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst &&
         a.tm_gmtoff == b.tm_gmtoff;
}

using Testing::AssertionLog;

// Pairs each end of the range with its nearest neighbour outside, so a bound that is off by one
// second fails. Nanoseconds are bounded too: 999999999 is accepted, while -1 and 1000000000 make
// the whole value invalid instead of carrying into the seconds.
TEST(DateTime, FromSecondsCoversExactlyTheRange) {
  struct Case {
    int64_t Seconds;
    int32_t Nanoseconds;
    const char* Expected;
  };
  // The two March dates follow different century rules: 2000 is a leap year and 1900 is not, so a
  // wrong February shifts one of them by a day.
  const Case cases[] = {
      {0, 0, "1970-01-01 00:00:00"},
      {-1, 0, "1969-12-31 23:59:59"},
      {951868800, 0, "2000-03-01 00:00:00"},
      {-2203891200, 0, "1900-03-01 00:00:00"},
      {DateTime::MinSeconds, 0, "1601-01-01 00:00:00"},
      {DateTime::MinSeconds - 1, 0, "invalid"},
      {DateTime::MaxSeconds, 999999999, "29229671-12-31 23:59:59"},
      {DateTime::MaxSeconds + 1, 0, "invalid"},
      {Int64Min, 0, "invalid"},
      {Int64Min + 1, 0, "invalid"},
      {Int64Max, 0, "invalid"},
      {0, -1, "invalid"},
      {0, 1000000000, "invalid"},
  };
  for (const Case& c : cases) {
    DateTime time = Utc(c.Seconds, c.Nanoseconds);
    EXPECT_EQ(Describe(time), c.Expected) << c.Seconds << " s " << c.Nanoseconds << " ns";
    // A rejected input must leave nothing of itself behind. Whatever was passed, the result holds
    // InvalidSeconds, zero nanoseconds and zeroed fields, which makes invalid values
    // interchangeable.
    if (!time.IsValid()) {
      EXPECT_EQ(time.GetSeconds(), DateTime::InvalidSeconds);
      EXPECT_EQ(time.GetNanoseconds(), 0);
      EXPECT_TRUE(SameFields(time.GetTm(), std::tm{})) << c.Seconds;
    }
  }
}

// Compares the predefined constants, calendar fields included, with values broken down from the
// same seconds at run time, so that neither can drift from the other. The last checks fix the
// order of a default-constructed value: it is invalid and sorts just below MinValue.
TEST(DateTime, ConstantsAreTheEndsOfTheRange) {
  DateTime first = Utc(DateTime::MinSeconds);
  DateTime last = Utc(DateTime::MaxSeconds, 999999999);
  EXPECT_TRUE(SameFields(DateTime::MinValue.GetTm(), first.GetTm()));
  EXPECT_TRUE(SameFields(DateTime::MaxValue.GetTm(), last.GetTm()));
  EXPECT_STREQ(DateTime::MinValue.GetTm().tm_zone, first.GetTm().tm_zone);
  EXPECT_EQ(DateTime::MinValue.Compare(first), 0);
  EXPECT_EQ(DateTime::MaxValue.Compare(last), 0);
  EXPECT_EQ(DateTime::MaxValue.GetKind(), DateTime::Utc);
  EXPECT_EQ(DateTime::MinValue.GetTm().tm_wday, 1);  // a Monday
  EXPECT_EQ(DateTime().Compare(DateTime::MinValue), -1);
  EXPECT_FALSE(DateTime().IsValid());
}

// Runs additions over month, year and leap-day boundaries and up to both ends of the range. Each
// start carries 123 ms, which must survive, since whole minutes do not touch the part below a
// second.
TEST(DateTime, AddMinutesCarriesThroughTheCalendar) {
  struct Case {
    int64_t Start;
    int64_t Minutes;
    const char* Expected;
  };
  // Min falls on second 00 and Max on second 59, so the range is Span whole minutes plus 59
  // seconds. Hence Min + Span ends at 23:59:00 and Max - Span at 00:00:59, and one more minute
  // either way leaves the range.
  constexpr int64_t Min = DateTime::MinSeconds;
  constexpr int64_t Max = DateTime::MaxSeconds;
  // Minutes from the first to the last minute of the range that starts on a
  // whole minute: far beyond a 32-bit day of month.
  constexpr int64_t Span = (Max - Min) / 60;
  // The rows with Int64Max and Int64Min cannot be turned into seconds, as the product with 60
  // overflows 64 bits. They must give the invalid value and not a wrapped date.
  const Case cases[] = {
      {951868800, -1, "2000-02-29 23:59:00"},     // leap century
      {-2203891200, -1, "1900-02-28 23:59:00"},   // not a leap year
      {1735689540, 1, "2025-01-01 00:00:00"},     // 2024-12-31 23:59
      {1709164800, 1440, "2024-03-01 00:00:00"},  // 2024-02-29
      {0, -1, "1969-12-31 23:59:00"},
      {0, 60LL * 24 * 366, "1971-01-02 00:00:00"},
      {0, 0, "1970-01-01 00:00:00"},
      {Min, Span, "29229671-12-31 23:59:00"},
      {Min, Span + 1, "invalid"},
      {Max, -Span, "1601-01-01 00:00:59"},
      {Max, -Span - 1, "invalid"},
      {Min, -1, "invalid"},
      {Max, 1, "invalid"},
      {0, Int64Max, "invalid"},
      {0, Int64Min, "invalid"},
      {Max, Int64Min, "invalid"},
      {Min, Int64Max, "invalid"},
  };
  for (const Case& c : cases) {
    DateTime time = Utc(c.Start, 123000000);
    time.AddMinutes(c.Minutes);
    EXPECT_EQ(Describe(time), c.Expected) << c.Start << " + " << c.Minutes << " min";
    if (time.IsValid()) {
      // Evaluated only for valid results: for the extreme rows c.Minutes * 60 would itself
      // overflow here.
      EXPECT_EQ(time.GetSeconds(), c.Start + c.Minutes * 60) << c.Start << " + " << c.Minutes;
      EXPECT_EQ(time.GetNanoseconds(), 123000000);
    }
  }
}

TEST(DateTime, AddMinutesInUtcAgreesWithTheCLibrary) {
  // In UTC an addition is plain elapsed time: the result must be the value
  // made from the summed seconds, all calendar fields included. The amounts
  // take both the day-of-month path and the day arithmetic path.
  const int64_t starts[] = {DateTime::MinSeconds,
                            -2203891200,
                            0,
                            951868799,
                            4102444800,
                            DateTime::MaxSeconds - 86400LL * 366 * 1000};
  // A signed 32-bit day of month ends at 2147483647, so 2e9 days still fit and 3e9 do not. The
  // small amounts sit one minute either side of an hour and a day, to force a carry into the next
  // field.
  const int64_t minutes[] = {59,
                             61,
                             1439,
                             1441,
                             -1441,
                             60LL * 24 * 365 * 400,
                             1440LL * 2000000000,  // 2e9 days: still a 32-bit day of month
                             1440LL * 3000000000,  // 3e9 days: day arithmetic
                             -1440LL * 100000,
                             1440LL * 5000000000LL};
  for (int64_t start : starts) {
    for (int64_t m : minutes) {
      DateTime time = Utc(start);
      time.AddMinutes(m);
      DateTime expected = Utc(start + m * 60);
      // Validity is compared first, because some sums leave the range on purpose: MinSeconds with
      // -1441 minutes must be invalid in both ways of computing it. Fields are compared only when
      // there are any.
      ASSERT_EQ(time.IsValid(), expected.IsValid()) << start << " + " << m;
      if (expected.IsValid()) {
        EXPECT_EQ(time.GetSeconds(), expected.GetSeconds()) << start << " + " << m;
        EXPECT_TRUE(SameFields(time.GetTm(), expected.GetTm()))
            << start << " + " << m << ": " << Describe(time) << " vs " << Describe(expected);
      }
    }
  }
}

TEST(DateTime, AddingFiveMinutesIsThreeHundredThousandMilliseconds) {
  // The current time serves as an arbitrary start. Both values come from this one reading, so the
  // difference is exact however long the test takes.
  DateTime before = DateTime::NowUtc();
  DateTime after = before;
  after.AddMinutes(5);
  EXPECT_EQ(after.MillisecondsSince(before), 300000);
  EXPECT_EQ(before.MillisecondsSince(after), -300000);
  EXPECT_EQ(after.Compare(before), 1);
  EXPECT_EQ(before.Compare(after), -1);
  EXPECT_EQ(before.Compare(before), 0);
}

// Seconds and nanoseconds are subtracted separately, and the nanosecond difference is cut towards
// zero before the two are added. The result can therefore differ from the true difference cut to
// milliseconds.
TEST(DateTime, MillisecondsSinceTruncatesTheNanosecondTerm) {
  struct Case {
    int64_t Seconds, OtherSeconds;
    int32_t Nanoseconds, OtherNanoseconds;
    int64_t Expected;
  };
  // In the first row 1.0005 s - 0.9999 s is 0.6 ms, yet the answer is 1: -999400000 ns becomes
  // -999 ms, and 1000 - 999 = 1. In the third, -1999999 ns gives -1, where rounding down would
  // give -2. The last two rows show that the full range still fits in 64 bits.
  const Case cases[] = {
      {1, 0, 500000, 999900000, 1},  // 1000 + (-999)
      {0, 0, 1999999, 0, 1},
      {0, 0, 0, 1999999, -1},
      {10, 10, 999999999, 0, 999},
      {DateTime::MaxSeconds, DateTime::MinSeconds, 999999999, 0, 922348833580799999},
      {DateTime::MinSeconds, DateTime::MaxSeconds, 0, 999999999, -922348833580799999},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Utc(c.Seconds, c.Nanoseconds).MillisecondsSince(Utc(c.OtherSeconds, c.OtherNanoseconds)),
        c.Expected)
        << c.Seconds << "." << c.Nanoseconds << " - " << c.OtherSeconds << "."
        << c.OtherNanoseconds;
  }
}

TEST(DateTime, InvalidValuesAssertAndGiveSafeResults) {
  // Must exist before the first call on an invalid value, since the assertions of those calls are
  // what Take returns at the end.
  AssertionLog log;
  DateTime invalid;
  invalid.AddMinutes(5);
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ(invalid.GetMilliseconds(), 0);
  // Without saturation these would overflow a 64-bit integer.
  EXPECT_EQ(DateTime::MaxValue.MillisecondsSince(invalid), Int64Max);
  // The sign follows the order of the operands: an invalid left side counts as infinitely early
  // and an invalid right side as infinitely far back. Two invalid values are equal, so their
  // difference is 0.
  EXPECT_EQ(invalid.MillisecondsSince(DateTime::MaxValue), Int64Min);
  EXPECT_EQ(invalid.MillisecondsSince(invalid), 0);
  EXPECT_EQ(Utc(0).MillisecondsSince(invalid), Int64Max);
  EXPECT_EQ(invalid.Compare(invalid), 0);
  EXPECT_EQ(invalid.Compare(DateTime::MinValue), -1);
  // Six entries in call order: one for AddMinutes, one for GetMilliseconds and four for
  // MillisecondsSince. IsValid and Compare add none, so an invalid value may be tested and sorted
  // without an assertion.
  EXPECT_EQ(log.Take(),
            (std::vector<std::string>{"IsValid()", "IsValid()", "IsValid() && rhs.IsValid()",
                                      "IsValid() && rhs.IsValid()", "IsValid() && rhs.IsValid()",
                                      "IsValid() && rhs.IsValid()"}));
}

TEST(DateTime, CompareOrdersBySecondsThenNanosecondsIgnoringTheKind) {
  EXPECT_EQ(Utc(5, 1).Compare(Utc(5, 0)), 1);
  EXPECT_EQ(Utc(4, 999999999).Compare(Utc(5, 0)), -1);
  EXPECT_EQ(Utc(-1).Compare(Utc(0)), -1);
  // The same instant as a local and as a UTC value compares equal, although their calendar fields
  // may differ.
  DateTime local;
  local.FromSeconds(DateTime::Local, 5, 1);
  EXPECT_EQ(local.Compare(Utc(5, 1)), 0);
}

TEST(DateTime, NowIsTheWallClockToTheMillisecond) {
  // Brackets the two readings between two readings of the millisecond clock. This works only
  // because the values are themselves cut to whole milliseconds; repeating it gives different
  // positions within a millisecond a chance.
  for (int i = 0; i < 50; ++i) {
    int64_t before = Common::GetCurrentTimeMs();
    DateTime utc = DateTime::NowUtc();
    DateTime local = DateTime::NowLocal();
    int64_t after = Common::GetCurrentTimeMs();
    ASSERT_TRUE(utc.IsValid());
    ASSERT_TRUE(local.IsValid());
    EXPECT_EQ(utc.GetKind(), DateTime::Utc);
    EXPECT_EQ(local.GetKind(), DateTime::Local);
    EXPECT_EQ(utc.GetNanoseconds() % 1000000, 0);
    EXPECT_EQ(local.GetNanoseconds() % 1000000, 0);
    int64_t utcMs = utc.GetSeconds() * 1000 + utc.GetMilliseconds();
    EXPECT_LE(before, utcMs);
    EXPECT_LE(utcMs, after);
    // The local value is read after the UTC one, so it may be equal or later but not earlier.
    EXPECT_LE(local.Compare(utc), 1);
    EXPECT_GE(local.Compare(utc), 0);
  }
}

// One zone: its name in the zone database, the same rules as a POSIX TZ
// text (for machines without the database), its two offsets, and additions
// that cross its changes of daylight saving.
struct ZoneCase {
  // The starting instant in seconds since 1970 UTC, so that an ambiguous local time, such as 02:30
  // on the night the clock goes back, is still one definite start.
  int64_t Utc;
  int64_t Minutes;
  // Both texts are in the format of Describe. Zone and flag matter: around a backward change the
  // same clock reading occurs twice and only they tell the two apart.
  const char* Start;
  const char* After;
};
struct Zone {
  const char* Name;
  const char* Rule;
  // Offsets are UTC minus local time in milliseconds, so zones east of Greenwich are negative:
  // -3600000 for Berlin in winter. The C library's tm_gmtoff has the opposite sign and is in
  // seconds.
  int64_t StandardOffsetMs;
  int64_t DaylightOffsetMs;
  std::vector<ZoneCase> Cases;
};

// In the first Berlin row 1711845000 is 00:30 UTC, shown as 01:30 CET. Sixty minutes later it is
// 01:30 UTC, half an hour after the change, hence 03:30 CEST. A full day across that change
// likewise moves noon to 13:00. The zones cover an eastern offset, a western one, and one in the
// southern hemisphere where daylight saving spans the new year.
const std::vector<Zone>& Zones() {
  static const std::vector<Zone> zones = {
      {"Europe/Berlin",
       "CET-1CEST,M3.5.0,M10.5.0/3",
       -3600000,
       -7200000,
       {
           {1711845000, 60, "2024-03-31 01:30:00 CET", "2024-03-31 03:30:00 CEST dst"},
           {1711845000, 30, "2024-03-31 01:30:00 CET", "2024-03-31 03:00:00 CEST dst"},
           {1729989000, 60, "2024-10-27 02:30:00 CEST dst", "2024-10-27 02:30:00 CET"},
           {1729989000, 30, "2024-10-27 02:30:00 CEST dst", "2024-10-27 02:00:00 CET"},
           {1711796400, 1440, "2024-03-30 12:00:00 CET", "2024-03-31 13:00:00 CEST dst"},
           {1711796400, -60, "2024-03-30 12:00:00 CET", "2024-03-30 11:00:00 CET"},
           {1705320000, 60 * 24 * 366, "2024-01-15 13:00:00 CET", "2025-01-15 13:00:00 CET"},
       }},
      {"America/New_York",
       "EST5EDT,M3.2.0,M11.1.0",
       18000000,
       14400000,
       {
           {1710052200, 60, "2024-03-10 01:30:00 EST", "2024-03-10 03:30:00 EDT dst"},
           {1730611800, 60, "2024-11-03 01:30:00 EDT dst", "2024-11-03 01:30:00 EST"},
           {1730611800, 30, "2024-11-03 01:30:00 EDT dst", "2024-11-03 01:00:00 EST"},
           {1730611800, 1440, "2024-11-03 01:30:00 EDT dst", "2024-11-04 00:30:00 EST"},
           {1719835200, -60 * 24 * 31, "2024-07-01 08:00:00 EDT dst",
            "2024-05-31 08:00:00 EDT dst"},
       }},
      {"Australia/Lord_Howe",
       "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
       -37800000,
       -39600000,
       {
           // Daylight saving here moves the clock by half an hour.
           {1712414700, 30, "2024-04-07 01:45:00 +11 dst", "2024-04-07 01:45:00 +1030"},
           {1712414700, 60, "2024-04-07 01:45:00 +11 dst", "2024-04-07 02:15:00 +1030"},
           {1728141300, 30, "2024-10-06 01:45:00 +1030", "2024-10-06 02:45:00 +11 dst"},
           {1728141300, 1440, "2024-10-06 01:45:00 +1030", "2024-10-07 02:15:00 +11 dst"},
           {1705276800, 60, "2024-01-15 11:00:00 +11 dst", "2024-01-15 12:00:00 +11 dst"},
       }},
  };
  return zones;
}

// Runs in a death-test child, which owns its environment: selects the zone
// and exits 0 when every case holds, else 1 with the mismatches on stderr.
[[noreturn]] void CheckZone(const char* tz, const Zone& zone) {
  // tzset must follow the change of TZ: the reentrant local time functions are not required to
  // read the variable again by themselves.
  setenv("TZ", tz, 1);
  tzset();
  std::string failures;
  // Mismatches are collected instead of ending the check, so that one run of the child shows what
  // is wrong in the whole zone.
  auto fail = [&](const std::string& what) { failures += what + "\n"; };
  for (const ZoneCase& c : zone.Cases) {
    std::string label = std::to_string(c.Utc) + " + " + std::to_string(c.Minutes) + " min: ";
    DateTime time;
    time.FromSeconds(DateTime::Local, c.Utc, 0);
    if (Describe(time) != c.Start) {
      fail(label + "starts at " + Describe(time) + ", expected " + c.Start);
    }
    // Turns seconds east of UTC into milliseconds the other way: 39600 becomes -39600000. The
    // daylight flag picks the expected offset, so the flag and the offset must agree with each
    // other.
    if (time.GetTm().tm_gmtoff * -1000 !=
        (time.GetTm().tm_isdst > 0 ? zone.DaylightOffsetMs : zone.StandardOffsetMs)) {
      fail(label + "offset " + std::to_string(time.GetTm().tm_gmtoff));
    }
    time.AddMinutes(c.Minutes);
    if (Describe(time) != c.After) {
      fail(label + "gives " + Describe(time) + ", expected " + c.After);
    }
    // Elapsed time, whatever the wall clock did.
    if (time.GetSeconds() != c.Utc + c.Minutes * 60) {
      fail(label + "gives " + std::to_string(time.GetSeconds()) + " s");
    }
  }
  // Far additions (the last ones beyond a 32-bit day of month) agree with
  // the C library's own breakdown of the summed seconds. (Only daylight
  // saving is elapsed time: across a change of the zone's standard offset,
  // such as the end of local mean time, the wall clock is kept instead.)
  for (int64_t m :
       {1440LL * 400 * 365, -1440LL * 20 * 365, 1440LL * 2000000000, 1440LL * 3000000000}) {
    std::string label = "1705320000 + " + std::to_string(m) + " min: ";
    DateTime time;
    // The start is noon UTC on 2024-01-15. The one backward step, 7300 days, only reaches 2004,
    // where these zones had the same standard offsets.
    time.FromSeconds(DateTime::Local, 1705320000, 0);
    time.AddMinutes(m);
    DateTime expected;
    expected.FromSeconds(DateTime::Local, 1705320000 + m * 60, 0);
    if (time.GetSeconds() != expected.GetSeconds() || Describe(time) != Describe(expected)) {
      fail(label + "gives " + Describe(time) + ", expected " + Describe(expected));
    }
  }
  int64_t offset = Common::GetLocalTimeOffsetMs();
  int64_t nowOffset = DateTime::NowLocal().GetTm().tm_gmtoff * -1000;
  // Either offset is accepted because the season depends on the day the test runs. The next check
  // ties the answer to the present one by comparing it with the current local time.
  if (offset != zone.StandardOffsetMs && offset != zone.DaylightOffsetMs) {
    fail("GetLocalTimeOffsetMs gives " + std::to_string(offset));
  }
  if (offset != nowOffset) {
    fail("GetLocalTimeOffsetMs gives " + std::to_string(offset) + ", the local time " +
         std::to_string(nowOffset));
  }
  std::fputs(failures.c_str(), stderr);
  std::fflush(stderr);
  // Leaves the child without running static destructors or exit handlers. It does not flush stdio
  // either, which is why the output is flushed just before.
  _exit(failures.empty() ? 0 : 1);
}

TEST(DateTimeInZones, LocalAdditionsAreElapsedTimeAcrossDaylightSaving) {
  for (const Zone& zone : Zones()) {
    // The POSIX rule needs no files, so it is tested on any machine. The database name is added
    // only if its file can be read, as the C library may otherwise quietly fall back to UTC and
    // fail the cases.
    std::vector<std::string> settings = {zone.Rule};
    if (access((std::string("/usr/share/zoneinfo/") + zone.Name).c_str(), R_OK) == 0) {
      settings.push_back(zone.Name);
    }
    for (const std::string& tz : settings) {
      // A child per setting keeps the changed TZ out of this process and out of the next setting.
      EXPECT_EXIT(CheckZone(tz.c_str(), zone), ::testing::ExitedWithCode(0), "") << "TZ=" << tz;
    }
  }
}

// Also runs in a death-test child, as it changes TZ. The daylight flag must be exactly 0, since a
// negative value would mean that it is unknown.
[[noreturn]] void CheckUtcOffset() {
  setenv("TZ", "UTC0", 1);
  tzset();
  bool ok = Common::GetLocalTimeOffsetMs() == 0;
  DateTime local = DateTime::NowLocal();
  ok = ok && local.GetTm().tm_gmtoff == 0 && local.GetTm().tm_isdst == 0;
  _exit(ok ? 0 : 1);
}

TEST(DateTimeInZones, UtcHasNoOffset) {
  EXPECT_EXIT(CheckUtcOffset(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
