/*
 * Implements the methods of times, durations, months and weekdays as plain functions over a
 * receiver and its arguments. find_method chooses a table by the receiver's kind and, for
 * integers, by its integer type, then scans it by name; the caller invokes the function in the row
 * found. The functions read their arguments without checking them, so a row's parameter list must
 * match what its function reads. Time arithmetic runs in 128-bit integers and returns to 64 bits
 * either by wrapping or, for durations, by clamping. Results are returned as values and the
 * receiver is left unchanged.
 */
#include "lib/tmpl/exec/methods.h"

#include <array>
#include <limits>
#include <string>

#include "lib/tmpl/time/timefmt.h"

namespace tmpl {

namespace {

using Int128 = __int128;

// Sub, Round and Abs clamp to these limits rather than wrap.
constexpr int64_t kMaxDuration = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinDuration = std::numeric_limits<int64_t>::min();

// Keeps the low 64 bits, so a value past the range wraps modulo 2^64: 2^63 becomes the smallest
// int64_t. Going through unsigned types avoids signed overflow.
int64_t wrap(Int128 v) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(v)));
}

// Requires a time. The lookup by kind ensures that for receivers, and the Time parameter type does
// for arguments.
const Time& tm(const Value& v) { return v.time_value(); }

// Nanoseconds since the zero time (0001-01-01 UTC): the scale on which
// Truncate and Round count multiples.
Int128 nanos_since_zero(const Time& t) {
  // 64 bits would not do: 1970 is already 62135596800 seconds after the zero time, about 6.2e19
  // nanoseconds, while int64_t ends near 9.2e18.
  return (static_cast<Int128>(unix_seconds(t)) - kZeroTimeUnix) * kNanosPerSecond + time_nanos(t);
}

Int128 unix_nanos(const Time& t) { return static_cast<Int128>(unix_seconds(t)) * kNanosPerSecond + time_nanos(t); }

// `t` moved by `d` nanoseconds, in the same zone.
Time shifted(const Time& t, Int128 d) {
  // Division truncates toward zero, so a negative shift leaves a negative remainder: d = -1 gives
  // 0 seconds and -1 nanosecond. Added to the time's own nanoseconds, the sum can fall below 0 or
  // reach a full second, and make_time is relied on to carry it into the seconds.
  Int128 secs = d / kNanosPerSecond;
  Int128 ns = d % kNanosPerSecond;
  return make_time(wrap(static_cast<Int128>(unix_seconds(t)) + secs), static_cast<int64_t>(time_nanos(t) + ns),
                   time_offset(t), std::string(zone_name(t)));
}

// The two helpers differ in the type a template sees: Year prints as int under %T, Unix as int64.
Value int_result(int64_t v) { return Value::integer(v); }
Value int64_result(int64_t v) { return Value::integer(v, IntType::Int64); }

Value format_string(std::string s) { return Value::string(std::move(s)); }

// --- Time ------------------------------------------------------------------

Value t_format(const Value& r, std::span<const Value> a) {
  std::string s;
  append_time_format(s, tm(r), a[0].str());
  return format_string(std::move(s));
}

Value t_string(const Value& r, std::span<const Value>) {
  std::string s;
  append_time(s, tm(r));
  return format_string(std::move(s));
}

// "time.Date(2022, time.March, 14, 8, 5, 9, 0, time.UTC)".
Value t_gostring(const Value& r, std::span<const Value>) {
  const Time& t = tm(r);
  // The civil fields are those of the time's own zone, so the text shows the local clock.
  CivilTime c = civil(t);
  std::string s = "time.Date(" + std::to_string(c.year) + ", time.";
  append_month_name(s, c.month);
  // The braces convert every part to one type, which the initializer list needs. The order is that
  // of the constructor call being printed.
  for (int64_t part : {int64_t{c.day}, int64_t{c.hour}, int64_t{c.minute}, int64_t{c.second}, int64_t{c.nanos}}) {
    s += ", ";
    s += std::to_string(part);
  }
  std::string_view zone = zone_name(t);
  // Both the name and a zero offset are required. A zone called "UTC" with another offset takes
  // the next branch and prints time.Local.
  if (zone == "UTC" && time_offset(t) == 0) {
    s += ", time.UTC)";
  } else if (!zone.empty()) {
    s += ", time.Local)";  // named zones are the host's own
  } else {
    s += ", time.Location(\"\"))";
  }
  return format_string(std::move(s));
}

// This accessor and its neighbours that use civil read the local calendar: 07:05 UTC at offset
// 3600 has hour 8.
Value t_year(const Value& r, std::span<const Value>) { return int_result(civil(tm(r)).year); }
// The Month type makes the result print as "March" while it still compares as the number 3.
Value t_month(const Value& r, std::span<const Value>) { return Value::integer(civil(tm(r)).month, IntType::Month); }
Value t_day(const Value& r, std::span<const Value>) { return int_result(civil(tm(r)).day); }
Value t_hour(const Value& r, std::span<const Value>) { return int_result(civil(tm(r)).hour); }
Value t_minute(const Value& r, std::span<const Value>) { return int_result(civil(tm(r)).minute); }
Value t_second(const Value& r, std::span<const Value>) { return int_result(civil(tm(r)).second); }
// Needs no calendar conversion, since offsets are whole seconds and leave the fraction alone.
Value t_nanosecond(const Value& r, std::span<const Value>) { return int_result(time_nanos(tm(r))); }
Value t_yearday(const Value& r, std::span<const Value>) { return int_result(civil(tm(r)).yday); }
Value t_weekday(const Value& r, std::span<const Value>) {
  return Value::integer(civil(tm(r)).weekday, IntType::Weekday);
}
Value t_unix(const Value& r, std::span<const Value>) { return int64_result(unix_seconds(tm(r))); }
Value t_unix_milli(const Value& r, std::span<const Value>) {
  const Time& t = tm(r);
  // For 1647241509 s and 500000000 ns this is 1647241509000 + 500 = 1647241509500. The product is
  // taken in 128 bits, so a distant year wraps in a defined way.
  return int64_result(wrap(static_cast<Int128>(unix_seconds(t)) * 1000 + time_nanos(t) / 1000000));
}
Value t_unix_micro(const Value& r, std::span<const Value>) {
  const Time& t = tm(r);
  return int64_result(wrap(static_cast<Int128>(unix_seconds(t)) * 1000000 + time_nanos(t) / 1000));
}
// Nanoseconds fit 64 bits only within about 292 years of 1970; beyond that the result wraps.
Value t_unix_nano(const Value& r, std::span<const Value>) { return int64_result(wrap(unix_nanos(tm(r)))); }
Value t_is_zero(const Value& r, std::span<const Value>) {
  const Time& t = tm(r);
  // Tests the instant alone, so the zero time shown in another zone is still zero.
  return Value::boolean(unix_seconds(t) == kZeroTimeUnix && time_nanos(t) == 0);
}

Value t_utc(const Value& r, std::span<const Value>) {
  const Time& t = tm(r);
  // The instant stays the same; only the offset and the zone name are replaced.
  return Value::time(make_time(unix_seconds(t), time_nanos(t), 0, "UTC"));
}

Value t_add(const Value& r, std::span<const Value> a) { return Value::time(shifted(tm(r), a[0].as_int())); }

Value t_add_date(const Value& r, std::span<const Value> a) {
  const Time& t = tm(r);
  CivilTime c = civil(t);
  // Adds in 128 bits and wraps, because template arguments can be large enough to overflow a plain
  // signed addition.
  auto sum = [](int64_t x, int64_t y) { return wrap(static_cast<Int128>(x) + y); };
  // The sums are passed on unnormalized and days_from_civil carries them. From 2022-03-14, adding
  // 0 11 17 gives month 14, day 31, that is February 31 of 2023, which comes out as 3 March 2023.
  int64_t days = days_from_civil(sum(c.year, a[0].as_int()), sum(c.month, a[1].as_int()), sum(c.day, a[2].as_int()));
  Int128 local = static_cast<Int128>(days) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  // local counts seconds on the zone's clock, so the offset is subtracted to get back to UTC
  // seconds. The offset itself stays fixed, which keeps the time of day.
  return Value::time(make_time(wrap(local - time_offset(t)), c.nanos, time_offset(t), std::string(zone_name(t))));
}

Value t_sub(const Value& r, std::span<const Value> a) {
  // The exact difference is formed first and clamped afterwards, so times many centuries apart
  // give the longest duration with the right sign.
  Int128 d = unix_nanos(tm(r)) - unix_nanos(tm(a[0]));
  if (d > kMaxDuration) d = kMaxDuration;
  if (d < kMinDuration) d = kMinDuration;
  return Value::integer(static_cast<int64_t>(d), IntType::Duration);
}

// The non-negative remainder of the time since the zero time by `d` > 0.
Int128 remainder_by(const Time& t, int64_t d) {
  // The sign of % follows the dividend, so times before the zero time give a negative remainder.
  // Adding d corrects it: -3 by 10 becomes 7.
  Int128 rem = nanos_since_zero(t) % d;
  return rem < 0 ? rem + d : rem;
}

Value t_truncate(const Value& r, std::span<const Value> a) {
  int64_t d = a[0].as_int();
  // Returns the time unchanged, and also keeps zero away from the division in remainder_by.
  if (d <= 0) return r;
  // Multiples are counted in UTC: 08:05:09.5 at +01:00 truncated to a day is midnight UTC, shown
  // as 01:00.
  return Value::time(shifted(tm(r), -remainder_by(tm(r), d)));
}

Value t_round(const Value& r, std::span<const Value> a) {
  int64_t d = a[0].as_int();
  if (d <= 0) return r;
  // With d of one second and rem of 500000000, twice rem is not below d, so the time moves up by
  // 500000000 ns. The doubling is in 128 bits and cannot overflow.
  Int128 rem = remainder_by(tm(r), d);
  // Halfway rounds up.
  return Value::time(shifted(tm(r), rem + rem < d ? -rem : d - rem));
}

// Instants compared, whatever their zones.
Value t_before(const Value& r, std::span<const Value> a) {
  return Value::boolean(unix_nanos(tm(r)) < unix_nanos(tm(a[0])));
}
Value t_after(const Value& r, std::span<const Value> a) {
  return Value::boolean(unix_nanos(tm(r)) > unix_nanos(tm(a[0])));
}
Value t_equal(const Value& r, std::span<const Value> a) {
  return Value::boolean(unix_nanos(tm(r)) == unix_nanos(tm(a[0])));
}

// Fills the pointer of rows with several results, which the executor refuses before any call.
Value not_callable(const Value& r, std::span<const Value>) { return r; }

// --- Duration --------------------------------------------------------------

Value duration(int64_t d) { return Value::integer(d, IntType::Duration); }

Value d_string(const Value& r, std::span<const Value>) {
  std::string s;
  append_duration(s, r.as_int());
  return format_string(std::move(s));
}

// Whole units plus the rest as a fraction, so that large durations keep
// their precision.
double in_units(int64_t d, int64_t unit) {
  // Both parts carry the sign of d: -1.5 hours splits into -1 and -0.5.
  const int64_t whole = d / unit;
  const int64_t rest = d % unit;
  return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(unit);
}

Value d_hours(const Value& r, std::span<const Value>) {
  return Value::floating(in_units(r.as_int(), 3600 * kNanosPerSecond));
}
Value d_minutes(const Value& r, std::span<const Value>) {
  return Value::floating(in_units(r.as_int(), 60 * kNanosPerSecond));
}
Value d_seconds(const Value& r, std::span<const Value>) {
  return Value::floating(in_units(r.as_int(), kNanosPerSecond));
}
// Integer division drops the fraction toward zero, so -1500000 ns is -1 millisecond.
Value d_millis(const Value& r, std::span<const Value>) { return int64_result(r.as_int() / 1000000); }
Value d_micros(const Value& r, std::span<const Value>) { return int64_result(r.as_int() / 1000); }
Value d_nanos(const Value& r, std::span<const Value>) { return int64_result(r.as_int()); }

Value d_truncate(const Value& r, std::span<const Value> a) {
  int64_t d = r.as_int(), m = a[0].as_int();
  if (m <= 0) return duration(d);
  // Truncates toward zero, so -7 by 5 gives -5. Truncating a time instead moves to the earlier
  // multiple.
  return duration(d - d % m);
}

// Rounds to the nearest multiple of m, with halves going away from zero. By 5, 7 has remainder 2
// and gives 5, while -8 has remainder 3 and gives -8 - 5 + 3 = -10.
Value d_round(const Value& r, std::span<const Value> a) {
  int64_t d = r.as_int(), m = a[0].as_int();
  if (m <= 0) return duration(d);
  Int128 rem = d % m;
  if (d < 0) {
    rem = -rem;
    if (rem + rem < m) return duration(static_cast<int64_t>(d + rem));
    // Rounding away from zero can pass the smallest duration, so the sum is formed in 128 bits and
    // clamped. The positive side below mirrors this.
    Int128 d1 = static_cast<Int128>(d) - m + rem;
    return duration(d1 >= kMinDuration ? static_cast<int64_t>(d1) : kMinDuration);
  }
  if (rem + rem < m) return duration(static_cast<int64_t>(d - rem));
  Int128 d1 = static_cast<Int128>(d) + m - rem;
  return duration(d1 <= kMaxDuration ? static_cast<int64_t>(d1) : kMaxDuration);
}

Value d_abs(const Value& r, std::span<const Value>) {
  int64_t d = r.as_int();
  if (d >= 0) return duration(d);
  // The smallest value has no positive counterpart in 64 bits, so it maps to the largest duration.
  return duration(d == kMinDuration ? kMaxDuration : -d);
}

// --- Month, Weekday --------------------------------------------------------

Value named_string(const Value& r, std::span<const Value>) {
  std::string s;
  // The table holding this function is returned only for months and weekdays, so the else branch
  // means a weekday. Another named integer type would need its own branch.
  if (r.int_type() == IntType::Month)
    append_month_name(s, r.as_int());
  else
    append_weekday_name(s, r.as_int());
  return format_string(std::move(s));
}

// --- Tables ----------------------------------------------------------------

constexpr std::array<ParamType, 0> kNone{};
// As the rows keep spans into these arrays, the arrays must live as long as the tables.
constexpr std::array<ParamType, 1> kString{ParamType::String};
constexpr std::array<ParamType, 1> kDuration{ParamType::Duration};
constexpr std::array<ParamType, 1> kTime{ParamType::Time};
constexpr std::array<ParamType, 3> kThreeInts{ParamType::Int, ParamType::Int, ParamType::Int};

// Columns are name, parameters, result count and function. A row with more than one result exists
// so that the name is found and refused with its own error instead of being an unknown field. The
// lookup is a linear scan and does not depend on the order of rows.
const Method kTimeMethods[] = {
    {"Add", kDuration, 1, t_add},
    {"AddDate", kThreeInts, 1, t_add_date},
    {"After", kTime, 1, t_after},
    {"Before", kTime, 1, t_before},
    {"Clock", kNone, 3, not_callable},
    {"Date", kNone, 3, not_callable},
    {"Day", kNone, 1, t_day},
    {"Equal", kTime, 1, t_equal},
    {"Format", kString, 1, t_format},
    {"GoString", kNone, 1, t_gostring},
    {"Hour", kNone, 1, t_hour},
    {"ISOWeek", kNone, 2, not_callable},
    {"IsZero", kNone, 1, t_is_zero},
    {"Minute", kNone, 1, t_minute},
    {"Month", kNone, 1, t_month},
    {"Nanosecond", kNone, 1, t_nanosecond},
    {"Round", kDuration, 1, t_round},
    {"Second", kNone, 1, t_second},
    {"String", kNone, 1, t_string},
    {"Sub", kTime, 1, t_sub},
    {"Truncate", kDuration, 1, t_truncate},
    {"UTC", kNone, 1, t_utc},
    {"Unix", kNone, 1, t_unix},
    {"UnixMicro", kNone, 1, t_unix_micro},
    {"UnixMilli", kNone, 1, t_unix_milli},
    {"UnixNano", kNone, 1, t_unix_nano},
    {"Weekday", kNone, 1, t_weekday},
    {"Year", kNone, 1, t_year},
    {"YearDay", kNone, 1, t_yearday},
    {"Zone", kNone, 2, not_callable},
    {"ZoneBounds", kNone, 2, not_callable},
};

const Method kDurationMethods[] = {
    {"Abs", kNone, 1, d_abs},
    {"Hours", kNone, 1, d_hours},
    {"Microseconds", kNone, 1, d_micros},
    {"Milliseconds", kNone, 1, d_millis},
    {"Minutes", kNone, 1, d_minutes},
    {"Nanoseconds", kNone, 1, d_nanos},
    {"Round", kDuration, 1, d_round},
    {"Seconds", kNone, 1, d_seconds},
    {"String", kNone, 1, d_string},
    {"Truncate", kDuration, 1, d_truncate},
};

// Shared by months and weekdays; the function tells them apart by the receiver's integer type.
const Method kNamedIntMethods[] = {
    {"String", kNone, 1, named_string},
};

// Deduces the table's size, so rows can be added without keeping a count.
template <std::size_t N>
const Method* find_in(const Method (&table)[N], std::string_view name) noexcept {
  for (const Method& m : table)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

const Method* find_method(const Value& receiver, std::string_view name) noexcept {
  // The kind is settled first, since the integer type matters only for integers. Plain integers,
  // such as the result of Year, have no methods and give nullptr.
  if (receiver.kind() == Kind::Time) return find_in(kTimeMethods, name);
  if (receiver.kind() != Kind::Int) return nullptr;
  switch (receiver.int_type()) {
    case IntType::Duration: return find_in(kDurationMethods, name);
    case IntType::Month:
    case IntType::Weekday: return find_in(kNamedIntMethods, name);
    default: return nullptr;
  }
}

bool is_hidden_field(const Value& receiver, std::string_view name) noexcept {
  // Applies to times only; a map key called "loc" is not affected. The executor reports these
  // names as unexported rather than unknown.
  return receiver.kind() == Kind::Time && (name == "wall" || name == "ext" || name == "loc");
}

}  // namespace tmpl
