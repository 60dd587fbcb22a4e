/*
 * Turns values into text. append_any switches on the kind and recurses through lists, maps and
 * records; append_sprint and append_sprintln join several values, each with its own spacing rule.
 * The two time writers share append_wall for date and clock. The append functions add to the
 * caller's string and leave what it already holds.
 */
#include "lib/tmpl/print.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tmpl {

namespace {

void append_int(std::string& out, int64_t i) {
  // Enough for every int64_t: the longest, the minimum, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void append_2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so the leap day ends the year, and works in eras of 400 years or
  // 146097 days. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1, month 1, and
  // year 1969 until the last step makes it 1970.
  z += 719468;
  // Rounds down for negative z too, which keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void append_year(std::string& out, int64_t y) {
  // The sign is written apart so that the padding applies to the digits: -5 gives -0005.
  if (y < 0) {
    out += '-';
    y = -y;
  }
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  out.append(buf, static_cast<std::size_t>(n));
}

// Date and clock "2006-01-02?15:04:05" of the wall time, and the fraction
// without trailing zeros (nothing when zero).
void append_wall(std::string& out, const Time& t, char sep) {
  // A zero time prints as 0001-01-01 00:00:00, whatever its other fields hold.
  int64_t secs = t.zero ? -62135596800LL : t.seconds + t.offset;
  // Rounds down so that rem is never negative: secs -1 gives day -1 and rem 86399, which is
  // 23:59:59 on 1969-12-31.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  append_year(out, y);
  out += '-';
  append_2(out, m);
  out += '-';
  append_2(out, d);
  out += sep;
  append_2(out, static_cast<unsigned>(rem / 3600));
  out += ':';
  append_2(out, static_cast<unsigned>(rem / 60 % 60));
  out += ':';
  append_2(out, static_cast<unsigned>(rem % 60));
  int32_t nanos = t.zero ? 0 : t.nanos;
  if (nanos > 0) {
    char frac[16];
    // Leading zeros carry the place value and must stay; only trailing ones are cut. 5000000
    // becomes 005000000 and prints as .005.
    std::snprintf(frac, sizeof frac, "%09d", nanos);
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<std::size_t>(len));
  }
}

void append_offset(std::string& out, int32_t offset, bool colon) {
  out += offset < 0 ? '-' : '+';
  // Hours and minutes come from the magnitude, as the sign is already written: -12600 gives -0330,
  // or -03:30 with a colon.
  unsigned a = static_cast<unsigned>(offset < 0 ? -static_cast<int64_t>(offset) : offset);
  append_2(out, a / 3600);
  if (colon) out += ':';
  append_2(out, a / 60 % 60);
}

void append_any(std::string& out, const Value& v, bool plus);

void append_list(std::string& out, const List& items, bool plus) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    append_any(out, items[i], plus);
  }
  out += ']';
}

// plus is handed down through every level, so records nested in lists or maps show their field
// names too.
void append_any(std::string& out, const Value& v, bool plus) {
  switch (v.kind()) {
    case Kind::Missing:
    case Kind::Nil:
      out += "<nil>";
      return;
    case Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::Int:
      append_int(out, v.as_int());
      return;
    case Kind::Float:
      append_float_v(out, v.as_float());
      return;
    case Kind::List:
      append_list(out, v.list_items(), plus);
      return;
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.map_entries()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        append_any(out, e, plus);
      }
      out += ']';
      return;
    }
    case Kind::Record: {
      const RecordType* type = v.record_type();
      out += '{';
      for (std::size_t i = 0; i < type->fields.size(); ++i) {
        if (i) out += ' ';
        if (plus) {
          out += type->fields[i].name;
          out += ':';
        }
        append_any(out, v.field(i), plus);
      }
      out += '}';
      return;
    }
    case Kind::Time:
      append_time(out, v.time_value());
      return;
    // The remaining kinds are written raw, without quotes, so a list of "a b" and "c" prints as [a
    // b c].
    default:
      out += v.str();
      return;
  }
}

}  // namespace

void append_float_v(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Without a precision, to_chars gives the fewest digits that read back as the same double. They
  // are split into digits and exponent to be laid out anew: 1234.5 arrives as 1.2345e+03 and
  // leaves digits 12345 and exp 3.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (neg) out += '-';
  // Exponents from -4 to 5 are written plainly: 100000 stays as it is, 1000000 becomes 1e+06 and
  // 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    append_int(out, a);
    return;
  }
  if (exp >= 0) {
    // Digits 12 with exp 3 are padded to 1200; digits 12345 with exp 3 get the point after the
    // fourth, 1234.5.
    std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
    } else {
      out.append(digits, 0, int_digits);
      out += '.';
      out.append(digits, int_digits);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

void append_value(std::string& out, const Value& v) { append_any(out, v, false); }
void append_value_plus(std::string& out, const Value& v) { append_any(out, v, true); }

void append_sprint(std::string& out, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A space goes only between neighbours that are both not text: 1, 2, "a", 3 gives 1 2a3.
    if (i > 0 && !is_text(args[i].kind()) && !is_text(args[i - 1].kind())) out += ' ';
    append_value(out, args[i]);
  }
}

std::string sprint(std::span<const Value> args) {
  std::string out;
  append_sprint(out, args);
  return out;
}

void append_sprintln(std::string& out, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    append_value(out, args[i]);
  }
  out += '\n';
}

std::string type_name(const Value& v) {
  switch (v.kind()) {
    case Kind::Missing:
    case Kind::Nil: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::HTML: return "template.HTML";
    case Kind::HTMLAttr: return "template.HTMLAttr";
    case Kind::JS: return "template.JS";
    case Kind::JSStr: return "template.JSStr";
    case Kind::CSS: return "template.CSS";
    case Kind::URL: return "template.URL";
    case Kind::Srcset: return "template.Srcset";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Record: return v.record_type()->name;
    case Kind::Time: return "time.Time";
  }
  return "?";
}

void append_time(std::string& out, const Time& t) {
  append_wall(out, t, ' ');
  out += ' ';
  if (t.zero) {
    out += "+0000 UTC";
    return;
  }
  append_offset(out, t.offset, false);
  out += ' ';
  // Without a zone name the offset is printed again in its place, as in +0200 +0200.
  if (t.zone.empty()) append_offset(out, t.offset, false);
  else out += t.zone;
}

void append_time_rfc3339(std::string& out, const Time& t) {
  append_wall(out, t, 'T');
  if (t.zero || t.offset == 0) out += 'Z';
  else append_offset(out, t.offset, true);
}

}  // namespace tmpl
