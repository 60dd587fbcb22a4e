/*
 * Encodes a Value tree as JSON by appending to a string the caller owns. append_json switches on
 * the kind and calls itself for list items, map entries and record fields; text and keys go
 * through append_json_string, floats through append_float. Failure travels upward as a non-empty
 * returned message, which each container passes on at once without closing its bracket, so callers
 * have to check the result before using the output.
 */
#include "lib/tmpl/format/json.h"

#include <charconv>
#include <cmath>

#include "lib/tmpl/format/print.h"
#include "lib/tmpl/time/timefmt.h"
#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes of ASCII that a JSON string cannot hold as they are.
constexpr bool needs_escape(unsigned char c) noexcept {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// Writes `f` with the fewest significant digits that read back as the same
// double: in plain decimal notation (2^63 as 9223372036854776000, not its
// exact 9223372036854775808), or with an exponent below 1e-6 and from 1e21.
std::string append_float(std::string& out, double f) {
  // NaN and the infinities return with nothing appended. They must not reach the code below, which
  // relies on an 'e' being in the converted text.
  if (std::isnan(f)) return "json: unsupported value: NaN";
  if (std::isinf(f)) return f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
  char buf[64];
  double a = std::fabs(f);
  // With no precision given, to_chars yields the shortest digits that round-trip. Scientific form
  // keeps them apart from the exponent, so both output layouts come from this one conversion.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // Zero is below 1e-6 yet has to take the plain path: -0.0 is converted to -0e+00 and leaves as
  // -0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Only an exponent of the form e-0X is shortened. In e-10 the digit tested is 1, and in e-100
    // the 'e' sits one place further left, so both stay whole.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // e-07 reads better as e-7.
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return {};
  }
  // buf holds [-]d[.ddd]e±XX: place the shortest digits around the point.
  std::string_view sci(buf, n);
  std::size_t e = sci.find('e');
  int exp10 = 0;
  // from_chars accepts a minus sign but rejects a plus, so a '+' is stepped over while a '-' stays
  // in the parsed range.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + n, exp10);
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-') {
      out += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  const int len = static_cast<int>(digits.size());
  // 2.5e-3 has digits 25 and exp10 -3: two zeros follow the point, giving 0.0025.
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 + 1 >= len) {
    // 1.2e3 has digits 12 and exp10 3, so 3 + 1 - 2 = 2 zeros are added, giving 1200.
    out += digits;
    out.append(static_cast<std::size_t>(exp10 + 1 - len), '0');
  } else {
    const std::size_t point = static_cast<std::size_t>(exp10) + 1;  // digits before the '.'
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
  return {};
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  // Start of the input not yet copied. Bytes that need no change are stepped over and later copied
  // as one run, so every escape must move this past the bytes it replaces or they would appear
  // twice.
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!needs_escape(c)) {
        ++i;
        continue;
      }
      out.append(s.substr(written, i - written));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
      }
      written = ++i;
      continue;
    }
    std::size_t len = 1;
    char32_t r = decode_rune(s, i, len);
    // The length separates a bad byte from a real U+FFFD in the input, which takes three bytes and
    // is copied unchanged.
    if (r == kRuneError && len == 1) {
      out.append(s.substr(written, i - written));
      out += "\\ufffd";
      written = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Line terminators in JavaScript, though JSON allows them in strings.
      out.append(s.substr(written, i - written));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      written = i + len;
    }
    i += len;
  }
  out.append(s.substr(written));
  out += '"';
}

std::string append_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Missing:
    case Kind::Nil: out += "null"; return {};
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return {};
    case Kind::Int: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, res.ptr);
      return {};
    }
    case Kind::Float: return append_float(out, v.as_float());
    case Kind::String:
    case Kind::HTML:
    case Kind::HTMLAttr:
    case Kind::JS:
    case Kind::JSStr:
    case Kind::CSS:
    case Kind::URL:
    case Kind::Srcset: append_json_string(out, v.str()); return {};
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& item : v.list_items()) {
        if (!first) out += ',';
        first = false;
        if (std::string err = append_json(out, item); !err.empty()) return err;
      }
      out += ']';
      return {};
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.map_entries()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        if (std::string err = append_json(out, item); !err.empty()) return err;
      }
      out += '}';
      return {};
    }
    case Kind::Record: {
      out += '{';
      const RecordType* type = v.record_type();
      for (std::size_t i = 0; i < type->fields.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, type->fields[i].name);
        out += ':';
        if (std::string err = append_json(out, v.field(i)); !err.empty()) return err;
      }
      out += '}';
      return {};
    }
    case Kind::Time: {
      // Tested before the opening quote is appended, so a refused year adds nothing to the output.
      int64_t year = civil(v.time_value()).year;
      if (year < 0 || year > 9999) {
        return "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range "
               "[0,9999]";
      }
      out += '"';
      append_time_rfc3339(out, v.time_value());
      out += '"';
      return {};
    }
  }
  return {};
}

}  // namespace tmpl
