/*
 * Writes values in their default text form, appending to the caller's string. append_value and
 * append_value_plus both enter append_any, which recurses through lists, maps and records and
 * hands floats, integers and times to their own writers. The Sprint functions call append_value
 * per operand and add only the spacing. type_name is separate and looks at the kind of a value,
 * not its contents.
 */
#include "lib/tmpl/format/print.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/tmpl/time/timefmt.h"

namespace tmpl {

namespace {

void append_int(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Declared ahead because append_list and append_any call each other for nested lists.
void append_any(std::string& out, const Value& v, bool plus);

void append_list(std::string& out, const List& items, bool plus) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    append_any(out, items[i], plus);
  }
  out += ']';
}

// `plus` changes only how records print, but it is passed down through lists and maps too, so that
// a record nested inside them still shows its field names.
void append_any(std::string& out, const Value& v, bool plus) {
  switch (v.kind()) {
    case Kind::Missing:
    case Kind::Nil: out += "<nil>"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Int: append_int_value(out, v); return;
    case Kind::Float: append_float_v(out, v.as_float()); return;
    case Kind::List: append_list(out, v.list_items(), plus); return;
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.map_entries()) {
        if (!first) out += ' ';
        first = false;
        // Keys are written raw, with no quotes or escaping, so a key holding a space or colon
        // cannot be told from the separators.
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
    case Kind::Time: append_time(out, v.time_value()); return;
    // The text kinds all end here and are copied unescaped, HTML and script included. A kind added
    // without its own case would also be read through str().
    default: out += v.str(); return;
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
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = sci[0] == '-';
  // The sign is taken off first so that `digits` holds digits alone and digits[0] is the leading
  // one; it is written back before either layout.
  if (neg) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // The comparison adds 1 to step over a '+', which from_chars does not accept, and 0 to leave a
  // '-' in place.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (neg) out += '-';
  // 123456 has exponent 5 and stays plain; 1234567 has exponent 6 and becomes 1.234567e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    // A single digit gets no point: 1000000 prints as 1e+06.
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, so 6 is written as 06 and 21 stays as it is.
    if (a < 10) out += '0';
    append_int(out, a);
    return;
  }
  if (exp >= 0) {
    std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
    // 1500 has digits 15 and exponent 3: four integer digits are needed, so two zeros are added.
    // With 3.14 only one is needed, and the rest follows the point.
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
    // 0.0001 has digit 1 and exponent -4, so three zeros come between the point and the digit.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

void append_int_value(std::string& out, const Value& v) {
  switch (v.int_type()) {
    case IntType::Duration: append_duration(out, v.as_int()); return;
    case IntType::Month: append_month_name(out, v.as_int()); return;
    case IntType::Weekday: append_weekday_name(out, v.as_int()); return;
    default: append_int(out, v.as_int()); return;
  }
}

bool has_string_form(const Value& v) noexcept {
  if (v.kind() == Kind::Time) return true;
  // int_type() is consulted only once the value is known to be an Int.
  if (v.kind() != Kind::Int) return false;
  IntType t = v.int_type();
  return t == IntType::Duration || t == IntType::Month || t == IntType::Weekday;
}

void append_value(std::string& out, const Value& v) { append_any(out, v, false); }
void append_value_plus(std::string& out, const Value& v) { append_any(out, v, true); }

void append_sprint(std::string& out, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // One text operand on either side is enough to drop the space: 1, 2, "a", 3 prints as "1 2a3".
    // Nil is not text, so it is spaced like a number. The i > 0 test must come first, as it guards
    // args[i - 1].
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
    case Kind::Int:
      switch (v.int_type()) {
        case IntType::Int: return "int";
        case IntType::Int64: return "int64";
        case IntType::Uint8: return "uint8";
        case IntType::Duration: return "time.Duration";
        case IntType::Month: return "time.Month";
        case IntType::Weekday: return "time.Weekday";
      }
      return "int";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::HTML: return "template.HTML";
    case Kind::HTMLAttr: return "template.HTMLAttr";
    case Kind::JS: return "template.JS";
    case Kind::JSStr: return "template.JSStr";
    case Kind::CSS: return "template.CSS";
    case Kind::URL: return "template.URL";
    case Kind::Srcset: return "template.Srcset";
    // A list without an element type is named as a list of any values; otherwise the name is built
    // from the element's record type.
    case Kind::List: return v.list_elem_type() ? "[]" + v.list_elem_type()->name : "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Record: return v.record_type()->name;
    case Kind::Time: return "time.Time";
  }
  return "?";
}

}  // namespace tmpl
