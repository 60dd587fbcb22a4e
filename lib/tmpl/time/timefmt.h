// Points in time and durations as text, and the calendar arithmetic the time
// methods need.
//
// A Time is an instant (seconds and nanoseconds since 1970-01-01 UTC) plus
// the UTC offset and zone name of the wall clock it is shown in. Dates use the
// proleptic Gregorian calendar with a year 0 and negative years, so any
// instant a 64-bit second count can hold has a date.
//
// Layouts are written as the reference time "Mon Jan 2 15:04:05 MST 2006"
// would appear; each recognised element stands for that part of the time:
//   years    2006 (at least four digits, "-0005" before year 1), 06 (the last
//            two digits, without a sign)
//   months   January, Jan, 01, 1
//   days     Monday, Mon (weekday), 02, _2 (space padded), 2, 002, __2 (day of year)
//   clock    15, 03, 3, 04, 4, 05, 5, PM, pm
//   fraction .000 or ,000 (exactly that many digits), .999 or ,999 (trailing
//            zeros and the separator dropped); only directly after a non-digit
//            run of the element's digit
//   zone     MST (the zone name, or -0700 when it has none), -0700, -07:00,
//            -07, -070000, -07:00:00, and the same with Z for "Z" at offset 0
// Everything else is copied. "Jan" and "Mon" count only when no lower-case
// letter follows ("Monkey" is text).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/tmpl/value.h"

namespace tmpl {

// Seconds from 1970-01-01 to 0001-01-01, the zero time's instant.
inline constexpr int64_t kZeroTimeUnix = -62135596800LL;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The wall clock of a time in its own offset.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
  int weekday = 1;  // 0 Sunday .. 6 Saturday
  int yday = 1;     // 1..366
};

// The instant and zone of `t` with the zero flag resolved: the zero time is
// 0001-01-01 00:00:00 in zone "UTC".
int64_t unix_seconds(const Time& t) noexcept;
int32_t time_nanos(const Time& t) noexcept;
int32_t time_offset(const Time& t) noexcept;
std::string_view zone_name(const Time& t) noexcept;

// A time with the given instant, offset and zone name (never flagged zero).
Time make_time(int64_t seconds, int64_t nanos, int32_t offset, std::string zone);

CivilTime civil(const Time& t) noexcept;

// Seconds since 1970-01-01 of midnight UTC on the given day; month and day may
// lie outside their ranges and carry over (month 13 is January of the next
// year, day 0 the last day of the previous month).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) noexcept;

// `t` formatted by `layout` (see above).
void append_time_format(std::string& out, const Time& t, std::string_view layout);

// "2006-01-02 15:04:05.999999999 -0700 MST": how a time prints.
void append_time(std::string& out, const Time& t);
// RFC 3339 with nanoseconds, trailing zeros dropped and "Z" at offset zero.
void append_time_rfc3339(std::string& out, const Time& t);

// A duration as "72h3m0.5s", "1.5ms", "0s".
void append_duration(std::string& out, int64_t nanos);

// English names; a number outside the range prints as "%!Month(13)".
void append_month_name(std::string& out, int64_t month);
void append_weekday_name(std::string& out, int64_t weekday);

}  // namespace tmpl
