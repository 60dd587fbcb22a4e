#include "lib/tmpl/format/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "lib/tmpl/exec/methods.h"
#include "lib/tmpl/format/print.h"
#include "lib/tmpl/format/quote.h"
#include "lib/tmpl/time/timefmt.h"
#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {

namespace {

constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";
constexpr char32_t kMaxRune = 0x10FFFF;

bool is_integer_verb(char32_t verb) {
  return verb != 0 && verb < 0x80 && std::strchr("vdboOxXcqU", static_cast<int>(verb)) != nullptr;
}

std::size_t rune_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len;
    decode_rune(s, i, len);
    i += len;
  }
  return n;
}

// Formats one operand. Mirrors the order of decisions of the reference
// formatter: the type name and pointer verbs first, then the text form of
// values that have one, then the value by its kind.
class Formatter {
 public:
  Formatter(std::string& out, const FormatFlags& f) : out_(out), f_(f) {}

  void arg(const Value& v, char32_t verb) {
    if (v.is_nil()) {
      if (verb == 'T' || verb == 'v')
        pad_text("<nil>");
      else
        bad_verb(v, verb);
      return;
    }
    if (verb == 'T') {
      fmt_s(type_name(v));
      return;
    }
    if (verb == 'p' || verb == 'w') {
      // Addresses are not shown, and no value is an error to wrap: every
      // operand counts as a misuse, one marker for the whole of it.
      bad_verb(v, verb);
      return;
    }
    if (methods(v, verb)) return;
    value(v, verb, 0);
  }

 private:
  // --- padding ---------------------------------------------------------------

  void write_padding(std::size_t n) { out_.append(n, f_.zero ? '0' : ' '); }

  // Pads to the width with spaces, or zeros when the zero flag is set, on
  // the left or (minus flag) on the right.
  void pad(std::string_view s) {
    if (!f_.has_width || f_.width == 0) {
      out_ += s;
      return;
    }
    std::size_t n = rune_count(s);
    std::size_t w = static_cast<std::size_t>(f_.width);
    std::size_t fill = w > n ? w - n : 0;
    if (!f_.minus) {
      write_padding(fill);
      out_ += s;
    } else {
      out_ += s;
      write_padding(fill);
    }
  }
  void pad_text(std::string_view s) { pad(s); }

  // Runs `fn` with the zero flag off: numbers place their own zeros.
  template <class Fn>
  void without_zero(Fn fn) {
    bool saved = f_.zero;
    f_.zero = false;
    fn();
    f_.zero = saved;
  }

  std::string_view truncated(std::string_view s) const {
    if (!f_.has_prec) return s;
    std::size_t i = 0;
    for (int n = 0; i < s.size() && n < f_.prec; ++n) {
      std::size_t len;
      decode_rune(s, i, len);
      i += len;
    }
    return s.substr(0, i);
  }

  // --- operands with a text form ----------------------------------------------

  // Times have a Go-syntax form and a text form; durations, months and
  // weekdays a text form. Markers for misused verbs show the plain value.
  bool methods(const Value& v, char32_t verb) {
    if (erroring_ || !has_string_form(v)) return false;
    if (f_.sharp_v) {
      if (v.kind() != Kind::Time) return false;
      const Method* go = find_method(v, "GoString");
      fmt_s(go->call(v, {}).str());
      return true;
    }
    if (verb != 'v' && verb != 's' && verb != 'x' && verb != 'X' && verb != 'q') return false;
    std::string text;
    if (v.kind() == Kind::Time)
      append_time(text, v.time_value());
    else
      append_int_value(text, v);
    fmt_string(text, verb);
    return true;
  }

  // --- by kind ----------------------------------------------------------------

  void value(const Value& v, char32_t verb, int depth) {
    if (depth > 0 && methods(v, verb)) return;
    switch (v.kind()) {
      case Kind::Missing:
      case Kind::Nil:
        // A nil element of a list or map.
        if (f_.sharp_v)
          out_ += "interface {}(nil)";
        else
          out_ += "<nil>";
        return;
      case Kind::Bool:
        if (verb == 't' || verb == 'v')
          pad_text(v.as_bool() ? "true" : "false");
        else
          bad_verb(v, verb);
        return;
      case Kind::Int: fmt_integer(v, verb); return;
      case Kind::Float: fmt_float_verb(v.as_float(), verb); return;
      case Kind::List: {
        const List& items = v.list_items();
        if (f_.sharp_v) {
          out_ += type_name(v);
          out_ += '{';
        } else
          out_ += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i) out_ += f_.sharp_v ? ", " : " ";
          value(items[i], verb, depth + 1);
        }
        out_ += f_.sharp_v ? '}' : ']';
        return;
      }
      case Kind::Map: {
        out_ += f_.sharp_v ? "map[string]interface {}{" : "map[";
        bool first = true;
        for (const auto& [key, e] : v.map_entries()) {
          if (!first) out_ += f_.sharp_v ? ", " : " ";
          first = false;
          value(Value::text_ref(key), verb, depth + 1);
          out_ += ':';
          value(e, verb, depth + 1);
        }
        out_ += f_.sharp_v ? '}' : ']';
        return;
      }
      case Kind::Record: {
        const RecordType* type = v.record_type();
        if (f_.sharp_v) out_ += type->name;
        out_ += '{';
        for (std::size_t i = 0; i < type->fields.size(); ++i) {
          if (i) out_ += f_.sharp_v ? ", " : " ";
          if (f_.plus_v || f_.sharp_v) {
            out_ += type->fields[i].name;
            out_ += ':';
          }
          value(v.field(i), verb, depth + 1);
        }
        out_ += '}';
        return;
      }
      case Kind::Time: time_fields(v, verb, depth); return;
      default: fmt_string(v.str(), verb, &v); return;
    }
  }

  // UTC times (and the zero time) are the ones whose zone is no zone at all.
  static bool is_utc(const Time& t) noexcept { return t.zero || (t.offset == 0 && t.zone == "UTC"); }

  // A time under a verb for numbers shows its inner fields: nanoseconds,
  // seconds since 0001-01-01 and its zone, which for UTC is no zone at all.
  // Other zones are known only by address, which is not shown: those
  // times show their text in a misuse marker instead.
  void time_fields(const Value& v, char32_t verb, int depth) {
    const Time& t = v.time_value();
    if (!is_utc(t)) {
      bad_verb(v, verb);
      return;
    }
    out_ += '{';
    number(static_cast<uint64_t>(time_nanos(t)), false, "uint64", verb, depth + 1);
    out_ += ' ';
    number(static_cast<uint64_t>(unix_seconds(t) - kZeroTimeUnix), true, "int64", verb, depth + 1);
    out_ += ' ';
    switch (verb) {
      case 'v':
        if (f_.sharp_v)
          out_ += "(*time.Location)(nil)";
        else
          pad("<nil>");
        break;
      case 'b':
      case 'o':
      case 'd':
      case 'x':
      case 'X': number(0, false, "*time.Location", verb, depth + 1); break;
      default:
        out_ += "%!";
        append_rune(out_, verb);
        out_ += "(*time.Location=";
        pad("<nil>");
        out_ += ')';
        break;
    }
    out_ += '}';
  }

  // An integer that is no template value (a field inside a time).
  void number(uint64_t u, bool is_signed, const char* type, char32_t verb, int) {
    if (is_integer_verb(verb)) {
      fmt_integer_bits(u, is_signed, verb);
      return;
    }
    bool saved = erroring_;
    erroring_ = true;
    out_ += "%!";
    append_rune(out_, verb);
    out_ += '(';
    out_ += type;
    out_ += '=';
    fmt_integer_bits(u, is_signed, 'v');
    out_ += ')';
    erroring_ = saved;
  }

  // "%!d(string=abc)": the type and the %v form, with this directive's flags.
  void bad_verb(const Value& v, char32_t verb) {
    bool saved = erroring_;
    erroring_ = true;
    out_ += "%!";
    append_rune(out_, verb);
    out_ += '(';
    if (v.is_nil()) {
      out_ += "<nil>";
    } else {
      out_ += type_name(v);
      out_ += '=';
      if (v.kind() == Kind::Time && !is_utc(v.time_value())) {
        std::string text;
        append_time(text, v.time_value());
        fmt_s(text);
      } else {
        value(v, 'v', 0);
      }
    }
    out_ += ')';
    erroring_ = saved;
  }

  // --- integers ---------------------------------------------------------------

  void fmt_integer(const Value& v, char32_t verb) {
    if (!is_integer_verb(verb)) {
      bad_verb(v, verb);
      return;
    }
    fmt_integer_bits(static_cast<uint64_t>(v.as_int()), v.int_type() != IntType::Uint8, verb);
  }

  // One of the verbs for integers.
  void fmt_integer_bits(uint64_t u, bool is_signed, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f_.sharp_v && !is_signed) {
          bool saved = f_.sharp;
          f_.sharp = true;
          integer(u, 16, is_signed, 'v', kLower);
          f_.sharp = saved;
        } else {
          integer(u, 10, is_signed, verb, kLower);
        }
        return;
      case 'd': integer(u, 10, is_signed, verb, kLower); return;
      case 'b': integer(u, 2, is_signed, verb, kLower); return;
      case 'o':
      case 'O': integer(u, 8, is_signed, verb, kLower); return;
      case 'x': integer(u, 16, is_signed, verb, kLower); return;
      case 'X': integer(u, 16, is_signed, verb, kUpper); return;
      case 'c': {
        std::string s;
        append_rune(s, u > kMaxRune ? kRuneError : static_cast<char32_t>(u));
        pad(s);
        return;
      }
      case 'q': {
        std::string s;
        append_quoted_rune(s, u > kMaxRune ? kRuneError : static_cast<char32_t>(u), f_.plus);
        pad(s);
        return;
      }
      case 'U': unicode(u); return;
      default: return;
    }
  }

  void integer(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
    bool negative = is_signed && static_cast<int64_t>(u) < 0;
    if (negative) u = 0 - u;
    int prec = 0;
    if (f_.has_prec) {
      prec = f_.prec;
      // Precision 0 and value 0 print nothing but the padding.
      if (prec == 0 && u == 0) {
        without_zero([&] { write_padding(f_.has_width ? static_cast<std::size_t>(f_.width) : 0); });
        return;
      }
    } else if (f_.zero && f_.has_width) {
      prec = f_.width;
      if (negative || f_.plus || f_.space) --prec;  // room for the sign
    }
    std::string rev;  // built from the right
    do {
      rev += digits[u % static_cast<uint64_t>(base)];
      u /= static_cast<uint64_t>(base);
    } while (u > 0);
    while (static_cast<int>(rev.size()) < prec) rev += '0';
    if (f_.sharp) {
      if (base == 2)
        rev += "b0";
      else if (base == 8 && rev.back() != '0')
        rev += '0';
      else if (base == 16)
        (rev += digits[16]) += '0';
    }
    if (verb == 'O') rev += "o0";
    if (negative)
      rev += '-';
    else if (f_.plus)
      rev += '+';
    else if (f_.space)
      rev += ' ';
    std::string s(rev.rbegin(), rev.rend());
    without_zero([&] { pad(s); });
  }

  void unicode(uint64_t u) {
    int prec = f_.has_prec && f_.prec > 4 ? f_.prec : 4;
    std::string hex;
    uint64_t x = u;
    do {
      hex.insert(hex.begin(), kUpper[x & 15]);
      x >>= 4;
    } while (x > 0);
    std::string s = "U+";
    if (static_cast<int>(hex.size()) < prec) s.append(static_cast<std::size_t>(prec) - hex.size(), '0');
    s += hex;
    if (f_.sharp && u <= kMaxRune && is_printable(static_cast<char32_t>(u))) {
      s += " '";
      append_rune(s, static_cast<char32_t>(u));
      s += '\'';
    }
    without_zero([&] { pad(s); });
  }

  // --- floats -------------------------------------------------------------------

  void fmt_float_verb(double f, char32_t verb) {
    switch (verb) {
      case 'v': fmt_float(f, 'g', -1); return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X': fmt_float(f, static_cast<char>(verb), -1); return;
      case 'f':
      case 'e':
      case 'E': fmt_float(f, static_cast<char>(verb), 6); return;
      case 'F': fmt_float(f, 'f', 6); return;
      default: bad_verb(Value::floating(f), verb); return;
    }
  }

  void fmt_float(double v, char verb, int prec) {
    if (f_.has_prec) prec = f_.prec;
    std::string num = "+";
    append_float_digits(num, v, verb, prec);
    if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
    // Infinities and NaN are not padded with zeros; NaN has no sign unless asked.
    if (num[1] == 'I' || num[1] == 'N') {
      if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
      without_zero([&] { pad(num); });
      return;
    }
    if (f_.sharp && verb != 'b') sharpen(num, verb, prec);
    if (f_.plus || num[0] != '+') {
      // With zero padding the sign goes before the zeros.
      if (f_.zero && f_.has_width && static_cast<std::size_t>(f_.width) > num.size()) {
        out_ += num[0];
        write_padding(static_cast<std::size_t>(f_.width) - num.size());
        out_.append(num, 1);
        return;
      }
      pad(num);
      return;
    }
    pad(std::string_view(num).substr(1));
  }

  // The # flag: always a decimal point, and %g %G %x %v keep trailing zeros
  // up to the precision (6 by default).
  static void sharpen(std::string& num, char verb, int prec) {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
      num += '.';
    }
    while (digits-- > 0) num += '0';
    num += tail;
  }

  // The float's digits in the verb's form, with a sign when negative.
  static void append_float_digits(std::string& out, double v, char verb, int prec) {
    if (std::isnan(v)) {
      out += "NaN";
      return;
    }
    if (std::isinf(v)) {
      out += v > 0 ? "+Inf" : "-Inf";
      return;
    }
    if (verb == 'b') return append_binary(out, v);
    if (verb == 'x' || verb == 'X') return append_hex(out, v, prec, verb);
    if ((verb == 'g' || verb == 'G') && prec < 0) {
      std::size_t mark = out.size();
      append_float_v(out, v);
      if (verb == 'G')
        for (std::size_t i = mark; i < out.size(); ++i)
          if (out[i] == 'e') out[i] = 'E';
      return;
    }
    std::chars_format fmt = verb == 'f'                    ? std::chars_format::fixed
                            : (verb == 'e' || verb == 'E') ? std::chars_format::scientific
                                                           : std::chars_format::general;
    if ((verb == 'g' || verb == 'G') && prec == 0) prec = 1;
    std::vector<char> buf(static_cast<std::size_t>(prec) + 330);
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, prec);
    std::size_t mark = out.size();
    out.append(buf.data(), r.ptr);
    if (verb == 'E' || verb == 'G')
      for (std::size_t i = mark; i < out.size(); ++i)
        if (out[i] == 'e') out[i] = 'E';
  }

  static void split(double v, bool& neg, uint64_t& mant, int& exp) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    neg = bits >> 63;
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    mant = bits & ((uint64_t{1} << 52) - 1);
    if (exp == 0)
      ++exp;  // subnormal
    else
      mant |= uint64_t{1} << 52;
    exp -= 1023;
  }

  // "-4503599627370496p-52": the mantissa as an integer and the power of two.
  static void append_binary(std::string& out, double v) {
    bool neg;
    uint64_t mant;
    int exp;
    split(v, neg, mant, exp);
    if (neg) out += '-';
    out += std::to_string(mant);
    out += 'p';
    exp -= 52;
    if (exp >= 0) out += '+';
    out += std::to_string(exp);
  }

  // "0x1.8p+01": a hexadecimal mantissa with one leading digit, rounded to
  // `prec` digits after the point when prec >= 0, and a decimal exponent.
  static void append_hex(std::string& out, double v, int prec, char verb) {
    bool neg;
    uint64_t mant;
    int exp;
    split(v, neg, mant, exp);
    if (mant == 0) exp = 0;
    mant <<= 60 - 52;
    while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
      mant <<= 1;
      --exp;
    }
    if (prec >= 0 && prec < 15) {
      unsigned shift = static_cast<unsigned>(prec * 4);
      uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
      mant >>= 60 - shift;
      if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
      mant <<= 60 - shift;
      if (mant & (uint64_t{1} << 61)) {
        mant >>= 1;
        ++exp;
      }
    }
    const char* hex = verb == 'X' ? kUpper : kLower;
    if (neg) out += '-';
    out += '0';
    out += verb;
    out += static_cast<char>('0' + ((mant >> 60) & 1));
    mant <<= 4;
    if (prec < 0 && mant != 0) {
      out += '.';
      while (mant != 0) {
        out += hex[(mant >> 60) & 15];
        mant <<= 4;
      }
    } else if (prec > 0) {
      out += '.';
      for (int i = 0; i < prec; ++i) {
        out += hex[(mant >> 60) & 15];
        mant <<= 4;
      }
    }
    out += verb == 'X' ? 'P' : 'p';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  }

  // --- text -----------------------------------------------------------------------

  // `of` is the operand a misuse marker names; null: plain text.
  void fmt_string(std::string_view s, char32_t verb, const Value* of = nullptr) {
    switch (verb) {
      case 'v':
        if (f_.sharp_v)
          fmt_q(s);
        else
          fmt_s(s);
        return;
      case 's': fmt_s(s); return;
      case 'x': fmt_sx(s, kLower); return;
      case 'X': fmt_sx(s, kUpper); return;
      case 'q': fmt_q(s); return;
      default: bad_verb(of ? *of : Value::text_ref(s), verb); return;
    }
  }

  void fmt_s(std::string_view s) { pad(truncated(s)); }

  void fmt_q(std::string_view s) {
    s = truncated(s);
    std::string q;
    if (f_.sharp && can_backquote(s)) {
      q += '`';
      q += s;
      q += '`';
    } else {
      append_quoted(q, s, f_.plus);
    }
    pad(q);
  }

  void fmt_sx(std::string_view s, const char* digits) {
    std::size_t length = s.size();
    if (f_.has_prec && static_cast<std::size_t>(f_.prec) < length) length = static_cast<std::size_t>(f_.prec);
    std::size_t width = 2 * length;
    if (width == 0) {
      if (f_.has_width) write_padding(static_cast<std::size_t>(f_.width));
      return;
    }
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
    std::size_t w = f_.has_width ? static_cast<std::size_t>(f_.width) : 0;
    if (w > width && !f_.minus) write_padding(w - width);
    if (f_.sharp) (out_ += '0') += digits[16];
    for (std::size_t i = 0; i < length; ++i) {
      if (f_.space && i > 0) {
        out_ += ' ';
        if (f_.sharp) (out_ += '0') += digits[16];
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      out_ += digits[c >> 4];
      out_ += digits[c & 15];
    }
    if (w > width && f_.minus) write_padding(w - width);
  }

  std::string& out_;
  FormatFlags f_;
  bool erroring_ = false;  // inside a misuse marker: values print plainly
};

}  // namespace

void format_operand(std::string& out, const FormatFlags& flags, const Value& v, char32_t verb) {
  Formatter(out, flags).arg(v, verb);
}

}  // namespace tmpl
