/*
 * Turns a format string and a span of values into text appended to a string. append_printf copies
 * literal text, parses each directive into a Spec and takes operands from left to right;
 * format_value then picks a formatter by the value's kind. Scalar formatters build a complete body
 * and hand it to pad, which applies the width last, while lists, maps and records recurse with the
 * same Spec, so flags and width act on their elements. A verb that does not suit its operand goes
 * to bad_verb, which writes a marker into the output.
 */
#include "lib/tmpl/printf.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/tmpl/print.h"
#include "lib/tmpl/quote.h"
#include "lib/tmpl/utf8.h"

namespace tmpl {

namespace {

// What one directive asked for. has_prec is needed because zero is a legal precision: "%.0d" and
// "%d" differ only there. The parser keeps minus and zero from both being set.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false;  // %+v: records show their field names
  bool has_width = false, has_prec = false;
  int width = 0, prec = 0;
  char verb = 'v';
};

// Widths are measured in runes, so "é" fills one column. The loop relies on decode_rune reporting
// a length of at least 1.
std::size_t rune_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    decode_rune(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

// Pads `body` to the width; zero padding goes after a sign or 0x prefix.
void pad(std::string& out, const Spec& s, std::string_view body, bool zero_ok) {
  std::size_t n = rune_count(body);
  std::size_t w = s.has_width && s.width > 0 ? static_cast<std::size_t>(s.width) : 0;
  if (n >= w) {
    out += body;
    return;
  }
  std::size_t fill = w - n;
  if (s.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (s.zero && zero_ok) {
    // lead is the part that must stay in front of the zeros. For "%08d" and -42, n is 3, fill is 5
    // and lead is 1, giving "-0000042"; "%#08x" of 255 gives "0x0000ff".
    std::size_t lead = 0;
    if (!body.empty() && (body[0] == '+' || body[0] == '-' || body[0] == ' ')) lead = 1;
    if (body.size() >= lead + 2 && body[lead] == '0' &&
        (body[lead + 1] == 'x' || body[lead + 1] == 'X' || body[lead + 1] == 'b' || body[lead + 1] == 'o' ||
         body[lead + 1] == 'O'))
      lead += 2;
    out += body.substr(0, lead);
    out.append(fill, '0');
    out += body.substr(lead);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void format_value(std::string& out, const Spec& s, const Value& v);

// "%!d(string=abc)": the operand's type and its %v form, the verb's flags,
// width and precision applied to that form.
void bad_verb(std::string& out, const Spec& s, const Value& v) {
  out += "%!";
  out += s.verb;
  out += '(';
  if (v.is_nil()) {
    out += "<nil>";
  } else {
    out += type_name(v);
    out += '=';
    // Every kind branch in format_value accepts 'v', so this second pass cannot come back here for
    // the same value.
    Spec as_v = s;
    as_v.verb = 'v';
    format_value(out, as_v, v);
  }
  out += ')';
}

void format_int(std::string& out, const Spec& s, int64_t v) {
  std::string body;
  // Negating in unsigned arithmetic keeps the lowest int64 defined: its magnitude,
  // 9223372036854775808, does not fit int64_t.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  switch (s.verb) {
    case 'c': {
      std::string r;
      // The range is checked before the cast, which would drop the high bits and turn 0x100000041
      // into 'A'.
      append_rune(r, v < 0 || v > 0x10FFFF ? kRuneError : static_cast<char32_t>(v));
      pad(out, s, r, true);
      return;
    }
    case 'q': {
      std::string r;
      append_quoted_rune(r, v < 0 || v > 0x10FFFF ? kRuneError : static_cast<char32_t>(v), s.plus);
      pad(out, s, r, true);
      return;
    }
    case 'U': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(static_cast<uint64_t>(v)));
      body = buf;
      if (s.sharp && v >= 0 && v <= 0x10FFFF && is_printable(static_cast<char32_t>(v))) {
        body += " '";
        append_rune(body, static_cast<char32_t>(v));
        body += '\'';
      }
      pad(out, s, body, false);
      return;
    }
    default:
      break;
  }
  int base = 10;
  bool upper = false;
  const char* prefix = "";
  switch (s.verb) {
    case 'd': case 'v': break;
    case 'b': base = 2; if (s.sharp) prefix = "0b"; break;
    case 'o': base = 8; if (s.sharp) prefix = "0"; break;
    case 'O': base = 8; prefix = "0o"; break;
    case 'x': base = 16; if (s.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (s.sharp) prefix = "0X"; break;
    default: break;
  }
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum digit count, filled with zeros before sign and prefix are added: "%.3d"
  // of -7 gives "-007". Zero with precision 0 leaves no digits.
  if (s.has_prec) {
    if (s.prec == 0 && v == 0) digits.clear();
    else if (digits.size() < static_cast<std::size_t>(s.prec)) digits.insert(0, static_cast<std::size_t>(s.prec) - digits.size(), '0');
  }
  if (v < 0) body += '-';
  else if (s.plus) body += '+';
  else if (s.space) body += ' ';
  // Octal's "0" prefix is left out when the digits already start with zero: "%#o" of 0 stays "0",
  // and "%#.4o" of 8 is "0010".
  if (!(s.verb == 'o' && s.sharp && !digits.empty() && digits[0] == '0')) body += prefix;
  body += digits;
  // An explicit precision turns the zero flag off, so "%08.3d" of 7 gets five spaces before "007".
  pad(out, s, body, !s.has_prec);
}

void format_float(std::string& out, const Spec& s, double f) {
  std::string body;
  char verb = s.verb == 'v' ? 'g' : s.verb;
  // Infinities and NaN ignore the precision and are padded with spaces only, so "%06f" of infinity
  // is two spaces and "+Inf".
  if (std::isinf(f) || std::isnan(f)) {
    if (std::isnan(f)) body = s.plus ? "+NaN" : s.space ? " NaN" : "NaN";
    else if (f > 0) body = s.space && !s.plus ? " Inf" : "+Inf";
    else body = "-Inf";
    Spec t = s;
    t.zero = false;
    pad(out, t, body, false);
    return;
  }
  if ((verb == 'g' || verb == 'G') && !s.has_prec && !s.sharp) {
    append_float_v(body, f);
    if (verb == 'G') {
      for (char& c : body)
        if (c == 'e') c = 'E';
    }
    // signbit also recognises -0.0, which a comparison with zero would miss, so it gets no '+' or
    // space.
    if (!std::signbit(f) && (s.plus || s.space)) body = (s.plus ? "+" : " ") + body;
    pad(out, s, body, true);
    return;
  }
  char fmt[16];
  char* p = fmt;
  *p++ = '%';
  if (s.plus) *p++ = '+';
  else if (s.space) *p++ = ' ';
  if (s.sharp) *p++ = '#';
  *p++ = '.';
  *p++ = '*';
  char cverb = verb;
  if (verb == 'x') cverb = 'a';
  if (verb == 'X') cverb = 'A';
  if (verb == 'b') cverb = 'a';
  *p++ = cverb;
  *p = 0;
  // -1 marks "no precision given", for which C's %a writes as many digits as the exact value
  // needs.
  int prec = s.has_prec ? s.prec : (verb == 'x' || verb == 'X') ? -1 : 6;
  char buf[512];
  int n;
  if (prec < 0) {
    char fmt2[16];
    std::snprintf(fmt2, sizeof fmt2, "%%%s%s%c", s.plus ? "+" : s.space ? " " : "", s.sharp ? "#" : "", cverb);
    n = std::snprintf(buf, sizeof buf, fmt2, f);
  } else {
    n = std::snprintf(buf, sizeof buf, fmt, prec > 400 ? 400 : prec, f);
  }
  body.assign(buf, n > 0 ? static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1 : 0);
  if (verb == 'x' || verb == 'X') {
    // Two exponent digits at least, as in "0x1.8p+00".
    std::size_t e = body.find_first_of("pP");
    // A size of e + 3 means a single digit follows the p and its sign: "0x1p-3" (size 6, e = 3)
    // becomes "0x1p-03".
    if (e != std::string::npos && body.size() == e + 3) {
      char last = body.back();
      body.back() = '0';
      body.push_back(last);
    }
  }
  pad(out, s, body, true);
}

// Callers must have checked that the verb is v, s, q, x or X; for another verb nothing is written.
void format_text(std::string& out, const Spec& s, std::string_view text) {
  std::string_view t = text;
  // Precision cuts the source text before quoting and counts runes: "%.2s" keeps "hé" of "héllo",
  // three bytes. For x and X it limits bytes instead, further down.
  if (s.has_prec && (s.verb == 's' || s.verb == 'v' || s.verb == 'q')) {
    std::size_t i = 0, runes = 0;
    while (i < t.size() && runes < static_cast<std::size_t>(s.prec)) {
      std::size_t len;
      decode_rune(t, i, len);
      i += len;
      ++runes;
    }
    t = t.substr(0, i);
  }
  std::string body;
  switch (s.verb) {
    case 's':
    case 'v':
      pad(out, s, t, true);
      return;
    case 'q':
      if (s.sharp && can_backquote(t)) {
        body += '`';
        body += t;
        body += '`';
      } else {
        append_quoted(body, t, s.plus);
      }
      pad(out, s, body, true);
      return;
    case 'x':
    case 'X': {
      const char* digits = s.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::size_t limit = s.has_prec ? static_cast<std::size_t>(s.prec) : t.size();
      for (std::size_t i = 0; i < t.size() && i < limit; ++i) {
        if (i && s.space) body += ' ';
        // With '#' alone the prefix appears once, with the space flag too it precedes each byte:
        // "hi" gives "0x6869" for "%#x" and "0x68 0x69" for "%# x".
        if (s.sharp && (i == 0 || s.space)) body += s.verb == 'x' ? "0x" : "0X";
        unsigned char c = static_cast<unsigned char>(t[i]);
        body += digits[c >> 4];
        body += digits[c & 15];
      }
      pad(out, s, body, true);
      return;
    }
    default:
      break;
  }
}

// Inside a container a nil element reads "<nil>" whatever the verb and flags.
void format_element(std::string& out, const Spec& s, const Value& e) {
  if (e.is_nil()) out += "<nil>";
  else format_value(out, s, e);
}

// Expects a list, map or record; what is neither list nor map is read as a record. Brackets and
// separators are written directly, so a width pads the elements and not the whole.
void format_elements(std::string& out, const Spec& s, const Value& v) {
  if (v.kind() == Kind::List) {
    out += '[';
    bool first = true;
    for (const Value& e : v.list_items()) {
      if (!first) out += ' ';
      first = false;
      format_element(out, s, e);
    }
    out += ']';
    return;
  }
  if (v.kind() == Kind::Map) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v.map_entries()) {
      if (!first) out += ' ';
      first = false;
      format_value(out, s, Value::text_ref(k));
      out += ':';
      format_element(out, s, e);
    }
    out += ']';
    return;
  }
  const RecordType* type = v.record_type();
  out += '{';
  for (std::size_t i = 0; i < type->fields.size(); ++i) {
    if (i) out += ' ';
    if (s.plus_v) {
      out += type->fields[i].name;
      out += ':';
    }
    format_element(out, s, v.field(i));
  }
  out += '}';
}

void format_value(std::string& out, const Spec& s, const Value& v) {
  char verb = s.verb;
  if (verb == 'T') {
    pad(out, s, type_name(v), false);
    return;
  }
  switch (v.kind()) {
    case Kind::Missing:
    case Kind::Nil:
      if (verb == 'v') pad(out, s, "<nil>", false);
      else bad_verb(out, s, v);
      return;
    case Kind::Bool:
      if (verb == 't' || verb == 'v') pad(out, s, v.as_bool() ? "true" : "false", false);
      else bad_verb(out, s, v);
      return;
    case Kind::Int:
      // For these verbs an integer with a string form is formatted as that text; %d and %#v fall
      // to the next branch and show the number.
      if (has_string_form(v) && std::strchr("vsqxX", verb) && !(verb == 'v' && s.sharp)) {
        std::string text;
        append_int_value(text, v);
        format_text(out, s, text);
      } else if (std::strchr("bcdoOqxXUv", verb)) format_int(out, s, v.as_int());
      else bad_verb(out, s, v);
      return;
    case Kind::Float:
      if (std::strchr("beEfFgGxXv", verb)) format_float(out, s, v.as_float());
      else bad_verb(out, s, v);
      return;
    case Kind::List:
    case Kind::Map:
    case Kind::Record:
      if (verb == 'p') bad_verb(out, s, v);
      else format_elements(out, s, v);
      return;
    case Kind::Time:
      if (std::strchr("vsqxX", verb)) {
        std::string t;
        append_time(t, v.time_value());
        Spec ts = s;
        format_text(out, ts, t);
      } else {
        bad_verb(out, s, v);
      }
      return;
    default:
      if (std::strchr("vsqxX", verb)) format_text(out, s, v.str());
      else bad_verb(out, s, v);
      return;
  }
}

// Reads a '*' operand. The bound of one million either way keeps the narrowing to int and the
// caller's negation in range. On failure out is left as it was.
bool int_arg(const Value& v, int& out) {
  if (v.kind() != Kind::Int) return false;
  int64_t i = v.as_int();
  if (i > 1000000 || i < -1000000) return false;
  out = static_cast<int>(i);
  return true;
}

}  // namespace

void append_printf(std::string& out, std::string_view format, std::span<const Value> args) {
  // Index of the next operand. A '*' advances it even when no operand is left, so it can pass
  // args.size(); the checks below therefore compare with < or >=, not equality.
  std::size_t argi = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    Spec s;
    // Flags may repeat and come in any order; '-' cancels '0' whichever is first.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '+') s.plus = true;
      else if (c == '-') s.minus = true, s.zero = false;
      else if (c == '#') s.sharp = true;
      else if (c == ' ') s.space = true;
      else if (c == '0') s.zero = !s.minus;
      else break;
    }
    // Width.
    if (i < n && format[i] == '*') {
      ++i;
      // A bad width is reported in place and formatting goes on: "%*d" with "x" and 5 gives
      // "%!(BADWIDTH)5".
      if (argi < args.size() && int_arg(args[argi], s.width)) {
        s.has_width = true;
        if (s.width < 0) {
          s.minus = true;
          s.zero = false;
          s.width = -s.width;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
      ++argi;
    } else {
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        s.has_width = true;
        // Digits past the limit are read but ignored, so the width stays below ten million and
        // cannot overflow int.
        if (s.width < 1000000) s.width = s.width * 10 + (format[i] - '0');
        ++i;
      }
    }
    // Precision.
    if (i < n && format[i] == '.') {
      ++i;
      s.has_prec = true;
      if (i < n && format[i] == '*') {
        ++i;
        if (argi < args.size() && int_arg(args[argi], s.prec) && s.prec >= 0) {
        } else {
          // int_arg may already have stored a negative number in prec, so it is reset.
          s.has_prec = false;
          s.prec = 0;
          out += "%!(BADPREC)";
        }
        ++argi;
      } else {
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          if (s.prec < 1000000) s.prec = s.prec * 10 + (format[i] - '0');
          ++i;
        }
      }
    }
    // The format ended inside a directive. Leaving the loop still lets leftover operands be
    // reported below.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    std::size_t len;
    char32_t verb = decode_rune(format, i, len);
    i += len;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      append_rune(out, verb);
      out += "(MISSING)";
      continue;
    }
    const Value& arg = args[argi++];
    // Codes from 0x80 up are rejected before the cast, which would turn U+0164 into 'd'. Zero
    // needs its own test because strchr also finds the terminating NUL. An unknown verb still uses
    // up its operand.
    if (verb >= 0x80 || !std::strchr("vsqdxXoObcUeEfFgGtTp", static_cast<char>(verb)) || verb == 0) {
      out += "%!";
      append_rune(out, verb);
      out += '(';
      if (arg.is_nil()) {
        out += "<nil>";
      } else {
        out += type_name(arg);
        out += '=';
        append_value(out, arg);
      }
      out += ')';
      continue;
    }
    s.verb = static_cast<char>(verb);
    if (s.verb == 'v' && s.plus) {
      // %+v asks for field names, not for a sign.
      s.plus = false;
      s.plus_v = true;
    }
    format_value(out, s, arg);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].is_nil()) {
        out += "<nil>";
      } else {
        out += type_name(args[k]);
        out += '=';
        append_value(out, args[k]);
      }
    }
    out += ')';
  }
}

}  // namespace tmpl
