/*
 * Renders times, durations, and month and weekday names as text, appending to a string the caller
 * owns. For a time, append_time_format breaks the instant into local calendar fields once, then
 * walks the layout: next_chunk finds the next element, the text before it is copied as is, and
 * append_element writes the value. The two fixed formats are the same walk with constant layouts.
 * Calendar arithmetic runs on day counts from 1970-01-01, with civil and days_from_civil
 * converting in opposite directions. The only data shared between calls is constant tables.
 */
#include "lib/tmpl/time/timefmt.h"

#include <utility>

namespace tmpl {

namespace {

constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
// Sunday is index 0, matching the weekday that civil computes.
constexpr std::string_view kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Rounds toward negative infinity, where C++ division rounds toward zero. Times before 1970 depend
// on it: floor_div(-1, 86400) is -1, so the last second of 1969 falls on day -1 and not day 0. The
// divisor must not be zero.
int64_t floor_div(int64_t a, int64_t b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Sums that may leave the 64-bit range wrap around instead of being undefined.
int64_t wrap_add(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The decimal digits of `x`, zero padded to `width` digits after the sign.
void append_int(std::string& out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out += '-';
    // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit the
    // signed type.
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  // The body runs at least once, so zero yields one digit. Digits are stored lowest first and read
  // back from the end.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // The width is a minimum and leaves out the sign: -5 with width 2 gives "-05", and a longer
  // number is not cut.
  for (int pad = width - n; pad > 0; --pad) out += '0';
  while (n > 0) out += buf[--n];
}

// The elements a layout can hold.
enum class Elem {
  None,
  LongMonth,
  Month,
  NumMonth,
  ZeroMonth,
  LongWeekDay,
  WeekDay,
  Day,
  UnderDay,
  ZeroDay,
  UnderYearDay,
  ZeroYearDay,
  Hour,
  Hour12,
  ZeroHour12,
  Minute,
  ZeroMinute,
  Second,
  ZeroSecond,
  LongYear,
  Year,
  PM,
  Pm,
  TZ,
  // The five Z spellings must stay adjacent, with this one first and ISO8601ColonSecondsTZ last,
  // because append_zone_number recognises them by that range.
  ISO8601TZ,              // Z0700
  ISO8601SecondsTZ,       // Z070000
  ISO8601ShortTZ,         // Z07
  ISO8601ColonTZ,         // Z07:00
  ISO8601ColonSecondsTZ,  // Z07:00:00
  NumTZ,                  // -0700
  NumSecondsTz,           // -070000
  NumShortTZ,             // -07
  NumColonTZ,             // -07:00
  NumColonSecondsTZ,      // -07:00:00
  Frac0,                  // .000: fixed digits
  Frac9,                  // .999: trailing zeros dropped
};

// The result of one search in a layout. The fields digits and sep carry meaning only for Frac0 and
// Frac9.
struct Chunk {
  std::size_t start = 0;  // where the element begins in the layout
  std::size_t len = 0;    // its length; 0: no element in the rest
  Elem elem = Elem::None;
  int digits = 0;  // fraction digits
  char sep = '.';  // fraction separator
};

bool lower_at(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }
bool digit_at(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
// The index may equal the size but not exceed it, since substr throws beyond that. Near the end
// substr returns fewer characters, so the comparison is simply false.
bool has(std::string_view s, std::size_t i, std::string_view what) { return s.substr(i, what.size()) == what; }

struct ZoneSpelling {
  std::string_view text;
  Elem elem;
};
// Longest first, so that "-07:00:00" is not read as "-07:00" and text.
constexpr ZoneSpelling kNumZones[] = {{"-07:00:00", Elem::NumColonSecondsTZ},
                                      {"-070000", Elem::NumSecondsTz},
                                      {"-07:00", Elem::NumColonTZ},
                                      {"-0700", Elem::NumTZ},
                                      {"-07", Elem::NumShortTZ}};
// The order matters here as well: "Z07" is a prefix of the other four spellings and must be tried
// last.
constexpr ZoneSpelling kIsoZones[] = {{"Z07:00:00", Elem::ISO8601ColonSecondsTZ},
                                      {"Z070000", Elem::ISO8601SecondsTZ},
                                      {"Z07:00", Elem::ISO8601ColonTZ},
                                      {"Z0700", Elem::ISO8601TZ},
                                      {"Z07", Elem::ISO8601ShortTZ}};

// The element starting at `i`, if any: its length and kind.
std::pair<std::size_t, Elem> element_at(std::string_view l, std::size_t i, Chunk& c) {
  switch (l[i]) {
    case 'J':
      if (has(l, i, "Jan")) {
        if (has(l, i, "January")) return {7, Elem::LongMonth};
        // A lowercase letter after the abbreviation means an ordinary word, so "Janet" stays text.
        // The same test under 'M' keeps "Month" from being read as a weekday followed by "th".
        if (!lower_at(l, i + 3)) return {3, Elem::Month};
      }
      break;
    case 'M':
      if (has(l, i, "Mon")) {
        if (has(l, i, "Monday")) return {6, Elem::LongWeekDay};
        if (!lower_at(l, i + 3)) return {3, Elem::WeekDay};
      }
      if (has(l, i, "MST")) return {3, Elem::TZ};
      break;
    case '0':
      if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
        // Indexed by the second digit less one, so the order is part of the layout language: "04"
        // picks index 3, the zero-padded minute.
        constexpr Elem kZero[] = {Elem::ZeroMonth,  Elem::ZeroDay,    Elem::ZeroHour12,
                                  Elem::ZeroMinute, Elem::ZeroSecond, Elem::Year};
        return {2, kZero[l[i + 1] - '1']};
      }
      if (has(l, i, "002")) return {3, Elem::ZeroYearDay};
      break;
    case '1':
      // The longer match goes first; otherwise "15" would be read as a month followed by a second.
      if (has(l, i, "15")) return {2, Elem::Hour};
      return {1, Elem::NumMonth};
    case '2':
      if (has(l, i, "2006")) return {4, Elem::LongYear};
      return {1, Elem::Day};
    case '_':
      if (has(l, i, "_2")) {
        // "_2006" is an underscore and then the year.
        if (has(l, i + 1, "2006")) return {0, Elem::None};
        return {2, Elem::UnderDay};
      }
      if (has(l, i, "__2")) return {3, Elem::UnderYearDay};
      break;
    case '3': return {1, Elem::Hour12};
    case '4': return {1, Elem::Minute};
    case '5': return {1, Elem::Second};
    case 'P':
      if (has(l, i, "PM")) return {2, Elem::PM};
      break;
    case 'p':
      if (has(l, i, "pm")) return {2, Elem::Pm};
      break;
    case '-':
      for (const auto& z : kNumZones)
        if (has(l, i, z.text)) return {z.text.size(), z.elem};
      break;
    case 'Z':
      for (const auto& z : kIsoZones)
        if (has(l, i, z.text)) return {z.text.size(), z.elem};
      break;
    case '.':
    case ',':
      if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
        char ch = l[i + 1];
        std::size_t j = i + 1;
        while (j < l.size() && l[j] == ch) ++j;
        // A run followed by another digit is not a fraction. In "04.05" the run after the point is
        // a single 0 with a 5 behind it, so the point stays text and "05" is then found as the
        // seconds. For ".000" the run ends at j = i + 4, which gives 3 digits and a length of 4.
        if (!digit_at(l, j)) {
          c.digits = static_cast<int>(j - (i + 1));
          c.sep = l[i];
          return {j - i, ch == '0' ? Elem::Frac0 : Elem::Frac9};
        }
      }
      break;
    default: break;
  }
  return {0, Elem::None};
}

// Returns the first element at or after `from`. When there is none, len is 0 and start is the end
// of the layout, so the caller copies the whole remainder as text.
Chunk next_chunk(std::string_view layout, std::size_t from) {
  Chunk c;
  for (std::size_t i = from; i < layout.size(); ++i) {
    if (layout[i] == '_' && has(layout, i + 1, "2006")) {
      // Starting one past the underscore leaves it in the text before the element, and so in the
      // output.
      c.start = i + 1;
      c.len = 4;
      c.elem = Elem::LongYear;
      return c;
    }
    auto [len, elem] = element_at(layout, i, c);
    if (len > 0) {
      c.start = i;
      c.len = len;
      c.elem = elem;
      return c;
    }
  }
  c.start = layout.size();
  return c;
}

void append_zone_number(std::string& out, Elem e, int32_t offset) {
  bool iso = e >= Elem::ISO8601TZ && e <= Elem::ISO8601ColonSecondsTZ;
  // Only the Z spellings shorten a zero offset to the letter; the numeric ones print it as +00,
  // +0000 and so on.
  if (offset == 0 && iso) {
    out += 'Z';
    return;
  }
  // An offset of -12600 seconds gives zone = -210, so the sign is '-' and the fields are 210 / 60
  // = 03 and 210 % 60 = 30.
  int zone = offset / 60;  // minutes, rounded toward zero
  int abs_offset = offset;
  if (zone < 0) {
    out += '-';
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    out += '+';
  }
  append_int(out, zone / 60, 2);
  bool colon = e == Elem::ISO8601ColonTZ || e == Elem::NumColonTZ || e == Elem::ISO8601ColonSecondsTZ ||
               e == Elem::NumColonSecondsTZ;
  if (colon) out += ':';
  if (e != Elem::NumShortTZ && e != Elem::ISO8601ShortTZ) append_int(out, zone % 60, 2);
  bool seconds = e == Elem::ISO8601SecondsTZ || e == Elem::NumSecondsTz || e == Elem::NumColonSecondsTZ ||
                 e == Elem::ISO8601ColonSecondsTZ;
  if (seconds) {
    if (e == Elem::NumColonSecondsTZ || e == Elem::ISO8601ColonSecondsTZ) out += ':';
    append_int(out, abs_offset % 60, 2);
  }
}

void append_fraction(std::string& out, const Chunk& c, int32_t nanos) {
  bool trim = c.elem == Elem::Frac9;
  // With .999 a whole second prints nothing, not even the separator.
  if (trim && (c.digits == 0 || nanos == 0)) return;
  std::size_t mark = out.size();
  out += c.sep;
  append_int(out, nanos, 9);
  // All nine digits are written and then cut, so the fraction is truncated, not rounded: 123456789
  // under .000 gives .123. This counts on nanos being in 0..999999999, which make_time ensures.
  if (c.digits < 9) out.resize(out.size() - 9 + static_cast<std::size_t>(c.digits));
  if (trim) {
    while (out.size() > mark && out.back() == '0') out.pop_back();
    // If every kept digit was zero the separator goes too: 5000000 ns under .99 is cut to .00 and
    // ends up as nothing. The mark keeps the trimming away from text that was in the string
    // before.
    if (out.size() > mark && out.back() == c.sep) out.pop_back();
  }
}

void append_element(std::string& out, const Chunk& c, const CivilTime& w, const Time& t) {
  switch (c.elem) {
    case Elem::None: break;
    // The sign is dropped and only the last two digits are kept, so 2006 prints as 06.
    case Elem::Year: append_int(out, (w.year < 0 ? -w.year : w.year) % 100, 2); break;
    case Elem::LongYear: append_int(out, w.year, 4); break;
    case Elem::Month: out += kMonths[w.month - 1].substr(0, 3); break;
    case Elem::LongMonth: out += kMonths[w.month - 1]; break;
    case Elem::NumMonth: append_int(out, w.month, 0); break;
    case Elem::ZeroMonth: append_int(out, w.month, 2); break;
    case Elem::WeekDay: out += kWeekdays[w.weekday].substr(0, 3); break;
    case Elem::LongWeekDay: out += kWeekdays[w.weekday]; break;
    case Elem::Day: append_int(out, w.day, 0); break;
    case Elem::UnderDay:
      if (w.day < 10) out += ' ';
      append_int(out, w.day, 0);
      break;
    case Elem::ZeroDay: append_int(out, w.day, 2); break;
    case Elem::UnderYearDay:
      if (w.yday < 100) out += w.yday < 10 ? "  " : " ";
      append_int(out, w.yday, 0);
      break;
    case Elem::ZeroYearDay: append_int(out, w.yday, 3); break;
    case Elem::Hour: append_int(out, w.hour, 2); break;
    case Elem::Hour12:
    case Elem::ZeroHour12: {
      // Hours 0 and 12 both give remainder 0 and print as 12; hour 13 prints as 1.
      int hr = w.hour % 12;
      append_int(out, hr == 0 ? 12 : hr, c.elem == Elem::Hour12 ? 0 : 2);
      break;
    }
    case Elem::Minute: append_int(out, w.minute, 0); break;
    case Elem::ZeroMinute: append_int(out, w.minute, 2); break;
    case Elem::Second: append_int(out, w.second, 0); break;
    case Elem::ZeroSecond: append_int(out, w.second, 2); break;
    case Elem::PM: out += w.hour >= 12 ? "PM" : "AM"; break;
    case Elem::Pm: out += w.hour >= 12 ? "pm" : "am"; break;
    // Uses the zone's name if it has one, otherwise a signed hour and minute form such as -0330.
    case Elem::TZ: {
      std::string_view name = zone_name(t);
      if (!name.empty()) {
        out += name;
        break;
      }
      int zone = time_offset(t) / 60;
      if (zone < 0) {
        out += '-';
        zone = -zone;
      } else {
        out += '+';
      }
      append_int(out, zone / 60, 2);
      append_int(out, zone % 60, 2);
      break;
    }
    case Elem::Frac0:
    case Elem::Frac9: append_fraction(out, c, w.nanos); break;
    // The kinds left over are all numeric zone spellings. A new kind of element needs its own case
    // above, or it would be printed as an offset.
    default: append_zone_number(out, c.elem, time_offset(t)); break;
  }
}

// Appends the fraction of v / 10^prec without trailing zeros (nothing when it
// is zero) and returns the integer part.
uint64_t append_frac_reversed(std::string& rev, uint64_t v, int prec) {
  // Digits come lowest first, and the flag stays set from the first nonzero one, which is what
  // drops trailing zeros. For v = 1500 and prec = 3, two zeros are skipped, "5." is appended and 1
  // is returned; reversed with its integer part that reads "1.5".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void append_uint_reversed(std::string& rev, uint64_t v) {
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

// When the zero flag is set, these four accessors ignore the stored fields and return fixed
// values. Code that formats a time should go through them and not read the fields directly.
int64_t unix_seconds(const Time& t) noexcept { return t.zero ? kZeroTimeUnix : t.seconds; }
int32_t time_nanos(const Time& t) noexcept { return t.zero ? 0 : t.nanos; }
int32_t time_offset(const Time& t) noexcept { return t.zero ? 0 : t.offset; }
// The view may point into t, so it must not outlive it.
std::string_view zone_name(const Time& t) noexcept { return t.zero ? std::string_view("UTC") : t.zone; }

Time make_time(int64_t seconds, int64_t nanos, int32_t offset, std::string zone) {
  Time t;
  // Any nanos value is accepted, negative ones included. Whole seconds are carried with floor
  // division, so -1 takes one second off and leaves kNanosPerSecond - 1, and the stored nanos are
  // never negative.
  seconds = wrap_add(seconds, floor_div(nanos, kNanosPerSecond));
  nanos -= floor_div(nanos, kNanosPerSecond) * kNanosPerSecond;
  t.seconds = seconds;
  t.nanos = static_cast<int32_t>(nanos);
  t.offset = offset;
  t.zone = std::move(zone);
  return t;
}

// Counts days from 1970-01-01. Months and days outside their usual range carry over: month 14 of
// 2023 is February 2024, and day 32 of January is 1 February.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) noexcept {
  // Bring the month into 1..12, carrying whole years.
  int64_t m0 = m - 1;
  y = wrap_add(y, floor_div(m0, 12));
  m = m0 - floor_div(m0, 12) * 12 + 1;
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                            // 0..399
  // Days before the month in a year that starts in March: 0 for March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;  // 0..365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;    // 0..146096
  // An era of 400 years has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 itself, era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0. The
  // product is unsigned so that extreme years wrap.
  return wrap_add(wrap_add(static_cast<int64_t>(static_cast<uint64_t>(era) * 146097), doe - 719468), d - 1);
}

CivilTime civil(const Time& t) noexcept {
  CivilTime c;
  // The offset is added before the split, so every field is in local time.
  int64_t secs = wrap_add(unix_seconds(t), time_offset(t));
  int64_t days = floor_div(secs, 86400);
  // Floor division keeps the remainder in 0..86399 for times before 1970 as well: -1 second is day
  // -1 at 23:59:59.
  int64_t rem = secs - days * 86400;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = time_nanos(t);
  // Day 0 was a Thursday, hence the 4. Day -5 gives -5 + 7 + 4 = 6, a Saturday.
  c.weekday = static_cast<int>(days - floor_div(days + 4, 7) * 7 + 4);
  // Proleptic Gregorian date of a day count (days since 1970-01-01).
  int64_t z = wrap_add(days, 719468);
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. Day 1460 of an era is the leap day that ends
  // year 3: (1460 - 1) / 365 is 3, where a plain division would give 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: January and February belong to the next calendar year.
  if (c.month <= 2) ++y;
  c.year = y;
  c.yday = static_cast<int>(days - days_from_civil(y, 1, 1) + 1);
  return c;
}

void append_time_format(std::string& out, const Time& t, std::string_view layout) {
  CivilTime w = civil(t);
  std::size_t i = 0;
  while (i < layout.size()) {
    Chunk c = next_chunk(layout, i);
    // The text is copied before the length is tested, so whatever follows the last element is not
    // lost.
    out.append(layout.substr(i, c.start - i));
    if (c.len == 0) break;
    append_element(out, c, w, t);
    i = c.start + c.len;
  }
}

void append_time(std::string& out, const Time& t) {
  // The nines make the fraction optional, so a whole second is followed directly by the offset.
  append_time_format(out, t, "2006-01-02 15:04:05.999999999 -0700 MST");
}

void append_time_rfc3339(std::string& out, const Time& t) {
  append_time_format(out, t, "2006-01-02T15:04:05.999999999Z07:00");
}

// Below one second a single unit is used, with a fraction if needed: 1500000 gives "1.5ms". From
// one second up, once a larger unit appears the smaller ones are printed even when zero: 5400
// seconds gives "1h30m0s". Hours are the largest unit and are not folded into days.
void append_duration(std::string& out, int64_t nanos) {
  // Built from the end, then reversed.
  std::string rev;
  uint64_t u = static_cast<uint64_t>(nanos);
  bool neg = nanos < 0;
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    if (u == 0) {
      out += "0s";
      return;
    }
    int prec;
    rev += 's';
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = append_frac_reversed(rev, u, prec);
    append_uint_reversed(rev, u);
  } else {
    rev += 's';
    u = append_frac_reversed(rev, u, 9);
    append_uint_reversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      append_uint_reversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        append_uint_reversed(rev, u);
      }
    }
  }
  // Added last so that the reversal puts the sign in front.
  if (neg) rev += '-';
  out.append(rev.rbegin(), rev.rend());
}

// Months count from 1. Any other number is printed inside a marker, so 13 gives "%!Month(13)", and
// the table is not indexed out of range.
void append_month_name(std::string& out, int64_t month) {
  if (month >= 1 && month <= 12) {
    out += kMonths[month - 1];
    return;
  }
  out += "%!Month(";
  append_int(out, month, 0);
  out += ')';
}

// Weekdays count from 0, so 7 is already out of range and gives "%!Weekday(7)".
void append_weekday_name(std::string& out, int64_t weekday) {
  if (weekday >= 0 && weekday <= 6) {
    out += kWeekdays[weekday];
    return;
  }
  out += "%!Weekday(";
  append_int(out, weekday, 0);
  out += ')';
}

}  // namespace tmpl
