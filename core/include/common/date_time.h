#pragma once

// Points in time and the wall clock.
//
// A DateTime is a point in local time or UTC, held both as broken-down
// calendar fields and as seconds since 1970-01-01 00:00:00 UTC with
// nanoseconds. Its range is 1601-01-01 00:00:00 UTC to 29229671-12-31
// 23:59:59.999999999 UTC; everything outside is the one invalid value, which
// every operation accepts and none produces from a valid value except by
// leaving the range. No operation throws; the operations that need a valid
// value assert and still return a computed, safe result. A value is not
// shared between threads; the C library calls behind it are thread-safe, so
// different values may be used on different threads at once.

#include <cstdint>
#include <ctime>

namespace Common {

class DateTime {
 public:
  enum Kind : int32_t { Local = 1, Utc = 2 };

  // The seconds of the invalid value.
  static constexpr int64_t InvalidSeconds = INT64_MIN;
  static constexpr int64_t MinSeconds = -11644473600;     // 1601-01-01 00:00:00 UTC
  static constexpr int64_t MaxSeconds = 922337189107199;  // 29229671-12-31 23:59:59 UTC

  // The first and the last valid value (nanoseconds 0 and 999999999), UTC.
  static const DateTime MinValue;
  static const DateTime MaxValue;

  // The invalid value, kind UTC.
  DateTime() = default;

  // The current time from the wall clock to the millisecond (nanoseconds
  // are whole milliseconds). Invalid only when no clock can be read.
  static DateTime NowLocal();
  static DateTime NowUtc();

  // Sets every field from seconds since 1970-01-01 UTC. Breaks the time down
  // as local time for kind Local and as UTC for any other kind. Seconds
  // outside the range, nanoseconds outside 0-999999999, or a time the C
  // library cannot break down give the invalid value.
  void FromSeconds(int32_t kind, int64_t seconds, int32_t nanoseconds);

  // Adds elapsed minutes: across a change of daylight saving the wall-clock
  // fields move by the elapsed time, not by the calendar. A result outside
  // the range is the invalid value. Asserts "IsValid()" on an invalid value
  // and leaves it unchanged.
  void AddMinutes(int64_t minutes);

  bool IsValid() const { return Seconds != InvalidSeconds; }

  // nanoseconds / 1000000. Asserts "IsValid()" on an invalid value.
  int32_t GetMilliseconds() const;

  // (seconds - rhs's) * 1000 + (nanoseconds - rhs's) / 1000000, the last
  // term truncated toward zero. Asserts "IsValid() && rhs.IsValid()" when
  // either is invalid; the result is then saturated at the 64-bit limits
  // instead of overflowing.
  int64_t MillisecondsSince(const DateTime& rhs) const;

  // -1, 0 or 1 by seconds, then by nanoseconds; the kind does not count. The
  // invalid value is earlier than every valid one.
  int Compare(const DateTime& rhs) const;

  // The broken-down fields (local or UTC as the kind says); all zero for the
  // invalid value. tm_zone points to static storage of the C library.
  const std::tm& GetTm() const { return Tm; }
  int64_t GetSeconds() const { return Seconds; }
  int32_t GetNanoseconds() const { return Nanoseconds; }
  int32_t GetKind() const { return KindValue; }

 private:
  constexpr DateTime(const std::tm& tm, int64_t seconds, int32_t nanoseconds, int32_t kind) noexcept
      : Tm(tm), Seconds(seconds), Nanoseconds(nanoseconds), KindValue(kind) {}

  static DateTime Now(int32_t kind);
  void MakeInvalid();
  // Converts the calendar fields back to seconds and takes the normalised
  // fields; false when the C library cannot convert them.
  bool Normalise();

  std::tm Tm{};
  int64_t Seconds = InvalidSeconds;
  int32_t Nanoseconds = 0;
  int32_t KindValue = Utc;
};

}  // namespace Common
