// Common::DateTime: construction from seconds, the current time, addition of
// minutes with the C library's calendar conversions, and comparisons.
#include "common/date_time.h"

#include <sys/time.h>

#include <cstdint>
#include <limits>

#include "common/assert.h"

namespace Common {

namespace {

// Seconds from 1601-01-01 00:00:00 UTC to the end of the valid range.
constexpr uint64_t RangeSpan = static_cast<uint64_t>(DateTime::MaxSeconds - DateTime::MinSeconds);
// Day numbers (days since 1970-01-01) that day arithmetic may produce: from
// one day before the first day of the range to one day past its last, so
// that local fields on either side of UTC stay reachable.
constexpr int64_t FirstDay = -134775;
constexpr int64_t LastDay = 10675198948;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t DaysBeforeEpoch = 719162;
constexpr int64_t DaysPer400Years = 146097;
constexpr int64_t DaysPer100Years = 36524;
constexpr int64_t DaysPer4Years = 1461;

constexpr int DaysBeforeMonth[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

bool InRange(int64_t seconds) {
  // Unsigned, so that no value (the invalid one included) can overflow.
  return static_cast<uint64_t>(seconds) - static_cast<uint64_t>(DateTime::MinSeconds) <= RangeSpan;
}

// Division and remainder rounding toward minus infinity, so that a negative
// carry leaves the lower field in its range.
int64_t FloorDiv(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

int64_t FloorMod(int64_t value, int64_t divisor) {
  int64_t remainder = value % divisor;
  return remainder < 0 ? remainder + divisor : remainder;
}

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Day number of January 1st of year (years of any int value).
int64_t DaysToYear(int64_t year) {
  int64_t previous = year - 1;
  return 365 * previous + FloorDiv(previous, 4) - FloorDiv(previous, 100) +
         FloorDiv(previous, 400) - DaysBeforeEpoch;
}

// Year and day of year of a day number, through the 400-year cycle that
// starts on 0001-01-01.
void YearOfDay(int64_t day, int64_t& year, int64_t& dayOfYear) {
  int64_t sinceYearOne = day + DaysBeforeEpoch;
  int64_t cycles = FloorDiv(sinceYearOne, DaysPer400Years);
  int64_t rest = sinceYearOne - cycles * DaysPer400Years;
  // The last century and the last year of a cycle are one day longer, which
  // is why each quotient stops at 3.
  int64_t centuries = rest / DaysPer100Years < 3 ? rest / DaysPer100Years : 3;
  rest -= centuries * DaysPer100Years;
  int64_t quads = rest / DaysPer4Years;
  rest -= quads * DaysPer4Years;
  int64_t years = rest / 365 < 3 ? rest / 365 : 3;
  rest -= years * 365;
  year = 1 + 400 * cycles + 100 * centuries + 4 * quads + years;
  dayOfYear = rest;
}

// Adds days (and the carries of out-of-range seconds, minutes and hours) to
// the calendar fields, leaving the date as a day of year in month 0. Only the
// date fields and the time of day are written; false when the result leaves
// the valid range or an intermediate would overflow.
bool AddDays(std::tm& tm, int64_t days) {
  if (tm.tm_mon < 0 || tm.tm_mon >= 12) {
    TALVERN_ASSERT(tm.tm_mon >= 0 && tm.tm_mon < 12);
    return false;
  }
  int64_t seconds = tm.tm_sec;
  int64_t minutes = tm.tm_min + FloorDiv(seconds, 60);
  int64_t hours = tm.tm_hour + FloorDiv(minutes, 60);
  int64_t carryDays = FloorDiv(hours, 24);

  int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  bool leap = IsLeapYear(year);
  int64_t dayOfYear = DaysBeforeMonth[leap][tm.tm_mon] + static_cast<int64_t>(tm.tm_mday) - 1;
  if (__builtin_add_overflow(dayOfYear, days, &dayOfYear) ||
      __builtin_add_overflow(dayOfYear, carryDays, &dayOfYear)) {
    return false;
  }
  if (dayOfYear < 0 || dayOfYear >= (leap ? 366 : 365)) {
    int64_t day;
    if (__builtin_add_overflow(DaysToYear(year), dayOfYear, &day) || day < FirstDay ||
        day > LastDay) {
      return false;
    }
    YearOfDay(day, year, dayOfYear);
  }
  tm.tm_sec = static_cast<int>(FloorMod(seconds, 60));
  tm.tm_min = static_cast<int>(FloorMod(minutes, 60));
  tm.tm_hour = static_cast<int>(FloorMod(hours, 24));
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = 0;
  tm.tm_yday = static_cast<int>(dayOfYear);
  tm.tm_mday = static_cast<int>(dayOfYear + 1);
  return true;
}

}  // namespace

// The broken-down forms that gmtime_r gives for the two ends of the range.
constinit const DateTime DateTime::MinValue{std::tm{.tm_sec = 0,
                                                    .tm_min = 0,
                                                    .tm_hour = 0,
                                                    .tm_mday = 1,
                                                    .tm_mon = 0,
                                                    .tm_year = -299,
                                                    .tm_wday = 1,
                                                    .tm_yday = 0,
                                                    .tm_isdst = 0,
                                                    .tm_gmtoff = 0,
                                                    .tm_zone = "GMT"},
                                            MinSeconds, 0, Utc};
constinit const DateTime DateTime::MaxValue{std::tm{.tm_sec = 59,
                                                    .tm_min = 59,
                                                    .tm_hour = 23,
                                                    .tm_mday = 31,
                                                    .tm_mon = 11,
                                                    .tm_year = 29229671 - 1900,
                                                    .tm_wday = 4,
                                                    .tm_yday = 364,
                                                    .tm_isdst = 0,
                                                    .tm_gmtoff = 0,
                                                    .tm_zone = "GMT"},
                                            MaxSeconds, 999999999, Utc};

DateTime DateTime::Now(int32_t kind) {
  int64_t seconds = InvalidSeconds;
  int32_t milliseconds = 0;
  timeval now{};
  if (gettimeofday(&now, nullptr) == 0) {
    seconds = now.tv_sec;
    milliseconds = static_cast<int32_t>(now.tv_usec / 1000);
  } else {
    time_t whole = time(nullptr);
    if (whole != static_cast<time_t>(-1)) {
      seconds = whole;
    }
  }
  DateTime result;
  result.FromSeconds(kind, seconds, milliseconds * 1000000);
  return result;
}

DateTime DateTime::NowLocal() { return Now(Local); }

DateTime DateTime::NowUtc() { return Now(Utc); }

void DateTime::MakeInvalid() {
  Tm = std::tm{};
  Seconds = InvalidSeconds;
  Nanoseconds = 0;
}

void DateTime::FromSeconds(int32_t kind, int64_t seconds, int32_t nanoseconds) {
  Tm = std::tm{};
  Seconds = seconds;
  Nanoseconds = nanoseconds;
  KindValue = kind;
  if (!InRange(seconds) || nanoseconds < 0 || nanoseconds > 999999999) {
    MakeInvalid();
    return;
  }
  time_t time = static_cast<time_t>(seconds);
  bool brokenDown =
      kind == Local ? localtime_r(&time, &Tm) != nullptr : gmtime_r(&time, &Tm) != nullptr;
  if (!brokenDown) {
    MakeInvalid();
  }
}

bool DateTime::Normalise() {
  std::tm fields = Tm;
  fields.tm_yday = 0;
  // Both conversions leave the fields untouched when they fail, and -1 is
  // also a valid answer, so an impossible day of week tells the cases apart.
  fields.tm_wday = -1;
  time_t converted = KindValue == Local ? mktime(&fields) : timegm(&fields);
  if (fields.tm_wday == -1) {
    Tm.tm_wday = 0;
    Tm.tm_yday = 0;
    return false;
  }
  Tm = fields;
  Seconds = static_cast<int64_t>(converted);
  return true;
}

void DateTime::AddMinutes(int64_t minutes) {
  if (!IsValid()) {
    TALVERN_ASSERT(IsValid());
    return;
  }
  if (minutes == 0) {
    return;
  }
  // Every carry rounds toward minus infinity, so each field stays in range
  // and only the next larger one changes sign. Nothing here can overflow:
  // the fields are small and each carry is a quotient of the previous one.
  int64_t minuteField = Tm.tm_min + FloorMod(minutes, 60);
  int64_t carryHours = FloorDiv(minutes, 60) + FloorDiv(minuteField, 60);
  Tm.tm_min = static_cast<int>(FloorMod(minuteField, 60));
  if (carryHours != 0) {
    int64_t hourField = Tm.tm_hour + FloorMod(carryHours, 24);
    int64_t carryDays = FloorDiv(carryHours, 24) + FloorDiv(hourField, 24);
    Tm.tm_hour = static_cast<int>(FloorMod(hourField, 24));
    if (carryDays != 0) {
      int64_t dayField = Tm.tm_mday + carryDays;
      if (dayField >= std::numeric_limits<int>::min() &&
          dayField <= std::numeric_limits<int>::max()) {
        Tm.tm_mday = static_cast<int>(dayField);
      } else if (!AddDays(Tm, carryDays)) {
        MakeInvalid();
        return;
      }
    }
  }
  // The daylight-saving flag is kept: the local conversion then reads the
  // new wall-clock fields in the offset the value had, which makes the sum
  // one of elapsed time across a change of daylight saving.
  if (!Normalise()) {
    if (!AddDays(Tm, 0) || !Normalise()) {
      MakeInvalid();
      return;
    }
  }
  if (!InRange(Seconds)) {
    MakeInvalid();
  }
}

int32_t DateTime::GetMilliseconds() const {
  TALVERN_ASSERT(IsValid());
  return Nanoseconds / 1000000;
}

int64_t DateTime::MillisecondsSince(const DateTime& rhs) const {
  TALVERN_ASSERT(IsValid() && rhs.IsValid());
  // Only the invalid value can push these past 64 bits: within the range the
  // difference is below 2^50 seconds.
  int32_t nanosecondTerm = (Nanoseconds - rhs.Nanoseconds) / 1000000;
  int64_t result;
  if (__builtin_sub_overflow(Seconds, rhs.Seconds, &result) ||
      __builtin_mul_overflow(result, int64_t{1000}, &result) ||
      __builtin_add_overflow(result, int64_t{nanosecondTerm}, &result)) {
    return Seconds > rhs.Seconds ? std::numeric_limits<int64_t>::max()
                                 : std::numeric_limits<int64_t>::min();
  }
  return result;
}

int DateTime::Compare(const DateTime& rhs) const {
  if (Seconds != rhs.Seconds) {
    return Seconds < rhs.Seconds ? -1 : 1;
  }
  if (Nanoseconds != rhs.Nanoseconds) {
    return Nanoseconds < rhs.Nanoseconds ? -1 : 1;
  }
  return 0;
}

}  // namespace Common
