/*
 * Turns the server's ISO timestamp text into an instant plus the offset it was written in, and
 * finds the host's name for its zone at an instant. Parsing moves a forward-only cursor over the
 * text, checks the calendar fields once the era is known, then counts days in integers and
 * subtracts the offset. The zone lookup stands apart: parsing does not consult the host's zone, so
 * its result depends on the text alone.
 */
#include "lib/pg/timestamp.h"

#include <time.h>

#include <mutex>

#include "lib/text/quote.h"

namespace pg {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (astronomical year).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // The year is counted from March, which puts the leap day last: 1970-01-01 becomes day 306 of
  // year 1969, and the sum below comes to 0.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and year_of_era 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;                                                      // [0, 399]
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;         // [0, 365]
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;  // [0, 146096]
  return era * 146097 + day_of_era - 719468;
}

bool is_leap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must already be in 1..12, as it indexes the table.
unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool take(std::string_view word) {
    if (s_.substr(i_).starts_with(word)) {
      i_ += word.size();
      return true;
    }
    return false;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  // Between `min` and `max` decimal digits; their value and their count.
  bool digits(size_t min, size_t max, int64_t& value, size_t* count = nullptr) {
    size_t n = 0;
    value = 0;
    // Stops at `max` even if more digits follow; the caller's next take() then fails on them.
    // Digits read stay consumed on failure, so a caller must give up the parse.
    while (i_ < s_.size() && n < max && s_[i_] >= '0' && s_[i_] <= '9') {
      value = value * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    if (count) *count = n;
    return n >= min;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::expected<Timestamp, Error> parse_timestamp(std::string_view text) {
  const std::string quoted = text::quoted(text);
  if (text == "infinity" || text == "-infinity") {
    return std::unexpected(Error{"cannot store " + quoted + " as a point in time"});
  }
  const Error bad{"cannot parse " + quoted + " as a point in time"};

  Cursor c(text);
  int64_t year, month, day, hour, minute, second;
  if (!c.digits(1, 9, year) || !c.take('-') || !c.digits(2, 2, month) || !c.take('-') || !c.digits(2, 2, day) ||
      !c.take(' ') || !c.digits(2, 2, hour) || !c.take(':') || !c.digits(2, 2, minute) || !c.take(':') ||
      !c.digits(2, 2, second)) {
    return std::unexpected(bad);
  }
  int64_t nanos = 0;
  if (c.take('.')) {
    size_t n = 0;
    if (!c.digits(1, 9, nanos, &n)) return std::unexpected(bad);
    // Scales the fraction to nanoseconds: ".5" reads as 5 with n = 1, and eight multiplications
    // make it 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (c.peek() == '+' || c.peek() == '-') {
    const int sign = c.peek() == '-' ? -1 : 1;
    c.take(c.peek());
    int64_t oh = 0, om = 0, os = 0;
    if (!c.digits(2, 2, oh)) return std::unexpected(bad);
    if (c.take(':')) {
      if (!c.digits(2, 2, om)) return std::unexpected(bad);
      if (c.take(':') && !c.digits(2, 2, os)) return std::unexpected(bad);
    }
    if (om > 59 || os > 59) return std::unexpected(bad);
    // The sign covers all parts: "-03:30" is -(10800 + 1800) = -12600.
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (c.take(" BC")) {
    if (year == 0) return std::unexpected(bad);
    year = 1 - year;  // 1 BC is year 0
  }
  // Must follow the BC step, since leap years go by the astronomical year: 29 February of 1 BC
  // (year 0) is valid. The month is checked before days_in_month() uses it.
  if (!c.done() || month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::unexpected(bad);
  }
  const int64_t wall = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second;
  Timestamp t;
  t.seconds = std::chrono::sys_seconds{std::chrono::seconds{wall - offset}};
  t.nanos = static_cast<int32_t>(nanos);
  t.offset_seconds = static_cast<int32_t>(offset);
  return t;
}

std::string local_zone_abbreviation(std::chrono::sys_seconds instant, int32_t offset_seconds) {
  static std::once_flag zone_loaded;
  // localtime_r need not load the zone rules itself. Later changes to TZ are not reloaded here.
  std::call_once(zone_loaded, [] { tzset(); });
  const time_t t = static_cast<time_t>(instant.time_since_epoch().count());
  struct tm local {};
  if (!localtime_r(&t, &local) || local.tm_gmtoff != offset_seconds || !local.tm_zone) return {};
  return local.tm_zone;
}

}  // namespace pg
