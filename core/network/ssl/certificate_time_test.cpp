#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "certificate_object_impl.h"
#include "common/clock.h"
#include "common/error.h"
#include "network/ssl/error_codes.h"
#include "testing/thrown_code.h"

namespace Network {
namespace {

// A zone three hours east of UTC without daylight saving, for as long as it
// lives; the zone the process had comes back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* rule) {
    if (const char* old = std::getenv("TZ")) {
      Previous = old;
    }
    setenv("TZ", rule, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (Previous) {
      setenv("TZ", Previous->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> Previous;
};

constexpr int64_t ThreeHoursEastOffsetMs = -3 * 3600000;

using Asn1StringPtr = std::unique_ptr<ASN1_STRING, OpenSslDeleter<ASN1_STRING_free>>;

// A time of the given type holding exactly text, well formed or not.
Asn1StringPtr MakeTime(int type, const std::string& text) {
  Asn1StringPtr time(ASN1_STRING_type_new(type));
  EXPECT_NE(time, nullptr);
  EXPECT_EQ(ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size())), 1);
  return time;
}

class CertificateTime : public ::testing::Test {
 protected:
  // Every case runs in a zone with an offset, so a rule that adds the offset
  // to the wrong kind of time shows.
  ScopedTimeZone Zone{"XST-3"};
};

struct TimeCase {
  int Type;
  const char* Text;
  // The expected milliseconds; ignored when the text is refused.
  int64_t Milliseconds;
  bool Refused;
};

constexpr int Utc = V_ASN1_UTCTIME;
constexpr int Generalized = V_ASN1_GENERALIZEDTIME;
constexpr int64_t Local = ThreeHoursEastOffsetMs;

const TimeCase TimeCases[] = {
    // UTCTime: the years 00 to 49 are 2000 to 2049, 50 to 99 are 1950 to 1999.
    {Utc, "490101000000Z", 2493072000000, false},
    {Utc, "491231235959Z", 2524607999000, false},
    {Utc, "500101000000Z", -631152000000, false},
    {Utc, "991231235959Z", 946684799000, false},
    {Utc, "700101000000Z", 0, false},
    // Seconds are optional: read only when both characters are digits.
    {Utc, "7001010000Z", 0, false},
    {Utc, "700101000007Z", 7000, false},
    {Utc, "70010100001Z", 0, false},
    {Utc, "7001010000+0100", Local, false},
    // Without "Z" the time is local.
    {Utc, "7001010000", Local, false},
    {Utc, "700101000030", 30000 + Local, false},
    {Utc, "000229120000Z", 951782400000 + 12 * 3600000, false},
    // Before 1973 and after 2099 the days are counted by the calendar.
    {Utc, "720301000000Z", 68256000000, false},
    {Utc, "700102000000Z", 86400000, false},
    // Too short, a non-digit among the required characters, month or day
    // out of range.
    {Utc, "70010100", 0, true},
    {Utc, "700101000Z", 0, true},
    {Utc, "", 0, true},
    {Utc, "70010100a0Z", 0, true},
    {Utc, "7001010 00Z", 0, true},
    {Utc, "700001000000Z", 0, true},
    {Utc, "701301000000Z", 0, true},
    {Utc, "700100000000Z", 0, true},
    {Utc, "700132000000Z", 0, true},
    {Utc, "700230000000Z", 0, true},
    {Utc, "010229000000Z", 0, true},
    // GeneralizedTime: four digits of year.
    {Generalized, "19700101000000Z", 0, false},
    {Generalized, "205001010000Z", 2524608000000, false},
    {Generalized, "20491231235959Z", 2524607999000, false},
    {Generalized, "19500101000000Z", -631152000000, false},
    {Generalized, "21000301000000Z", 4107542400000, false},
    {Generalized, "197001010000", Local, false},
    {Generalized, "19700101000009", 9000 + Local, false},
    {Generalized, "20500101000", 0, true},
    {Generalized, "2050010100Z", 0, true},
    {Generalized, "2050010100x0Z", 0, true},
    {Generalized, "20501301000000Z", 0, true},
    {Generalized, "21000229000000Z", 0, true},
    // Neither time type.
    {V_ASN1_OCTET_STRING, "700101000000Z", 0, true},
    {V_ASN1_IA5STRING, "19700101000000Z", 0, true},
};

TEST_F(CertificateTime, ConvertsTheTextsOfBothTimeTypes) {
  ASSERT_EQ(Common::GetLocalTimeOffsetMs(), ThreeHoursEastOffsetMs);
  for (const TimeCase& c : TimeCases) {
    const Asn1StringPtr time = MakeTime(c.Type, c.Text);
    if (c.Refused) {
      EXPECT_EQ(Testing::ThrownCode([&] { ConvertTime(time.get()); }), ErrorSslGeneral)
          << c.Type << " " << c.Text;
    } else {
      int64_t value = 0;
      EXPECT_NO_THROW(value = ConvertTime(time.get())) << c.Text;
      EXPECT_EQ(value, c.Milliseconds) << c.Type << " " << c.Text;
    }
  }
}

TEST_F(CertificateTime, ReadsTimesThatOpenSslItselfMade) {
  const struct {
    const char* Text;
    int Type;
    int64_t Milliseconds;
  } cases[] = {
      {"491231235959Z", Utc, 2524607999000},
      {"500101000000Z", Utc, -631152000000},
      {"20500101000000Z", Generalized, 2524608000000},
  };
  for (const auto& c : cases) {
    const Asn1StringPtr time(ASN1_TIME_new());
    ASSERT_EQ(ASN1_TIME_set_string(time.get(), c.Text), 1) << c.Text;
    ASSERT_EQ(ASN1_STRING_type(time.get()), c.Type) << c.Text;
    EXPECT_EQ(ConvertTime(time.get()), c.Milliseconds) << c.Text;
  }
}

TEST_F(CertificateTime, RefusesAMissingTime) {
  EXPECT_EQ(Testing::ThrownCode([] { ConvertTime(nullptr); }), ErrorSslGeneral);
}

// The day count written out as the original rule has it, exact from 1973 to
// 2099 (the division by four makes up for day 1 counting as one day).
int64_t FormulaMilliseconds(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int MonthLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t days = day + (year - 1973) / 4;
  for (int m = 1; m < month; ++m) {
    days += MonthLengths[m - 1];
  }
  if (month > 2 && year % 4 == 0) {
    ++days;
  }
  return int64_t{year - 1970} * 31536000000 + days * 86400000 + int64_t{hour} * 3600000 +
         int64_t{minute} * 60000 + int64_t{second} * 1000;
}

TEST_F(CertificateTime, CountsDaysAsTheFormulaFrom1973To2099) {
  static constexpr int LastDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int year = 1973; year <= 2099; ++year) {
    for (int month = 1; month <= 12; ++month) {
      const int last = LastDays[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
      for (const int day : {1, 2, 15, last}) {
        ASSERT_EQ(TimeToMilliseconds(year, month, day, 23, 59, 58, true),
                  FormulaMilliseconds(year, month, day, 23, 59, 58))
            << year << "-" << month << "-" << day;
      }
    }
  }
}

TEST_F(CertificateTime, CountsDaysByTheCalendarOutsideTheFormulasYears) {
  const struct {
    int Year, Month, Day;
    int64_t Milliseconds;
  } cases[] = {
      {1970, 1, 1, 0},
      {1950, 1, 1, -631152000000},
      {1972, 2, 29, 68169600000},
      {1972, 12, 31, 94608000000},
      {2100, 2, 28, 4107456000000},
      {2100, 3, 1, 4107542400000},
      {2101, 1, 1, 4133980800000},
      {2400, 2, 29, 13574563200000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeToMilliseconds(c.Year, c.Month, c.Day, 0, 0, 0, true), c.Milliseconds)
        << c.Year << "-" << c.Month << "-" << c.Day;
  }
}

TEST_F(CertificateTime, RefusesADayTheMonthDoesNotHave) {
  const struct {
    int Year, Month, Day;
  } cases[] = {
      {2000, 1, 0}, {2000, 1, 32}, {2000, 4, 31}, {2001, 2, 29}, {2100, 2, 29},
      {2000, 0, 1}, {2000, 13, 1}, {2000, 1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Testing::ThrownCode([&] { TimeToMilliseconds(c.Year, c.Month, c.Day, 0, 0, 0, true); }),
              ErrorSslGeneral)
        << c.Year << "-" << c.Month << "-" << c.Day;
  }
}

TEST_F(CertificateTime, AddsTheLocalOffsetOnlyToLocalTimes) {
  EXPECT_EQ(TimeToMilliseconds(2024, 6, 1, 12, 0, 0, true), 1717243200000);
  EXPECT_EQ(TimeToMilliseconds(2024, 6, 1, 12, 0, 0, false),
            1717243200000 + ThreeHoursEastOffsetMs);
}

}  // namespace
}  // namespace Network
