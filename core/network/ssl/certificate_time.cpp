// Certificate times (UTCTime and GeneralizedTime) as milliseconds.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "certificate_object_impl.h"
#include "common/clock.h"
#include "common/error.h"
#include "network/ssl/error_codes.h"

namespace Network {
namespace {

[[noreturn]] void ThrowBadTime(Common::ErrorLocation location) {
  throw Common::Error(ErrorSslGeneral, location);
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The number of the two digits at position (already checked to be digits).
int TwoDigits(const unsigned char* text, size_t position) {
  return (text[position] - '0') * 10 + (text[position + 1] - '0');
}

}  // namespace

int64_t ConvertTime(const ASN1_TIME* time) {
  if (time == nullptr) {
    ThrowBadTime(TALVERN_LOCATION);
  }
  const int type = ASN1_STRING_type(time);
  const int length = ASN1_STRING_length(time);
  const unsigned char* text = ASN1_STRING_get0_data(time);
  size_t digits;
  if (type == V_ASN1_UTCTIME) {
    digits = 10;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    digits = 12;
  } else {
    ThrowBadTime(TALVERN_LOCATION);
  }
  if (text == nullptr || length < 0 || static_cast<size_t>(length) < digits) {
    ThrowBadTime(TALVERN_LOCATION);
  }
  const auto size = static_cast<size_t>(length);
  for (size_t i = 0; i < digits; ++i) {
    if (!IsDigit(text[i])) {
      ThrowBadTime(TALVERN_LOCATION);
    }
  }
  int year;
  size_t position;
  if (type == V_ASN1_UTCTIME) {
    const int yy = TwoDigits(text, 0);
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    position = 2;
  } else {
    year = TwoDigits(text, 0) * 100 + TwoDigits(text, 2);
    position = 4;
  }
  const int month = TwoDigits(text, position);
  const int day = TwoDigits(text, position + 2);
  const int hour = TwoDigits(text, position + 4);
  const int minute = TwoDigits(text, position + 6);
  if (month < 1 || month > 12) {
    ThrowBadTime(TALVERN_LOCATION);
  }
  int second = 0;
  if (size >= digits + 2 && IsDigit(text[digits]) && IsDigit(text[digits + 1])) {
    second = TwoDigits(text, digits);
  }
  const bool utc = text[size - 1] == 'Z';
  return TimeToMilliseconds(year, month, day, hour, minute, second, utc);
}

int64_t TimeToMilliseconds(int year, int month, int day, int hour, int minute, int second,
                           bool utc) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Also refuses a day the month does not have (0, 31 April, 29 February of
  // a common year).
  if (month < 1 || day < 1 || !date.ok()) {
    ThrowBadTime(TALVERN_LOCATION);
  }
  const int64_t days = sys_days(date).time_since_epoch().count();
  int64_t value = days * 86400000 + int64_t{hour} * 3600000 + int64_t{minute} * 60000 +
                  int64_t{second} * 1000;
  // A time without "Z" is local: the offset turns it into UTC. A "Z" time is
  // UTC already.
  if (!utc) {
    value += Common::GetLocalTimeOffsetMs();
  }
  return value;
}

}  // namespace Network
