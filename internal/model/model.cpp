#include "internal/model/model.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace model {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMinute = 60 * kNanosPerSecond;
constexpr int64_t kNanosPerHour = 60 * kNanosPerMinute;

// now - t as a signed nanosecond span. The exact difference can exceed 64
// bits (the stored years reach far past 2262), so it is taken in 128 bits and
// then clamped to the int64 range, as a 64-bit nanosecond duration saturates.
int64_t elapsed_nanos(const Time& t, std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  const __int128 now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const __int128 then_ns = static_cast<__int128>(t.seconds.time_since_epoch().count()) * kNanosPerSecond + t.nanos;
  const __int128 d = now_ns - then_ns;
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The span in units of `unit` as a float: whole units plus the remainder's fraction.
double in_units(int64_t span, int64_t unit) {
  // Whole units first, so that the quotient stays exact for spans past 2^53.
  return static_cast<double>(span / unit) +  // NOLINT(bugprone-integer-division)
         static_cast<double>(span % unit) / static_cast<double>(unit);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct CivilDate {
  int64_t year;  // astronomical: 0 is 1 BC, -1 is 2 BC
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01, for any int64
// count (std::chrono::year stops at 32767, the database goes further).
CivilDate civil_from_days(int64_t days) {
  days += 719468;  // shift the epoch to 0000-03-01
  const int64_t era = floor_div(days, 146097);
  const int64_t day_of_era = days - era * 146097;  // [0, 146096]
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;               // [0, 399]
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // [0, 365]
  const int64_t mp = (5 * day_of_year + 2) / 153;  // March-based month [0, 11]
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string full_date(const Time& t) {
  const int64_t local = t.seconds.time_since_epoch().count() + t.offset_seconds;
  const int64_t days = floor_div(local, 86400);
  const int64_t second_of_day = local - days * 86400;
  const CivilDate date = civil_from_days(days);
  char year[32];
  if (date.year < 0) {
    std::snprintf(year, sizeof year, "-%04lld", static_cast<long long>(-date.year));
  } else {
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(date.year));
  }
  char out[96];
  std::snprintf(out, sizeof out, "%02u.%02u.%s. %02d:%02d:%02d", date.month, date.day, year,
                static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                static_cast<int>(second_of_day % 60));
  return out;
}

}  // namespace

std::string SourceName(int64_t sourceId) {
  switch (sourceId) {
    case KlixSource: return "klix";
    case SrpskainfoSource: return "srpskainfo";
    case BljesakSource: return "bljesak";
    default: return "zarnik";
  }
}

std::string age_label(const Time& created_at, std::chrono::system_clock::time_point now) {
  const int64_t elapsed = elapsed_nanos(created_at, now);
  const double hours = in_units(elapsed, kNanosPerHour);
  char out[64];
  if (hours < 1) {
    const double minutes = std::floor(in_units(elapsed, kNanosPerMinute));
    std::snprintf(out, sizeof out, "Prije %lld minuta.", static_cast<long long>(minutes));
    return out;
  }
  if (hours > 24) return full_date(created_at);
  std::snprintf(out, sizeof out, "Prije %lld sati.", static_cast<long long>(std::floor(hours)));
  return out;
}

std::pmr::string content_line_breaks(std::string_view content) {
  std::pmr::string out;
  out.reserve(content.size() + content.size() / 16);
  for (const char c : content) {
    if (c == '\n') {
      out += "<br>\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace model
