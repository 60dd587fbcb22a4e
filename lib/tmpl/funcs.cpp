/*
 * Runs the predefined template functions: call_builtin picks the case, checks the arguments, and
 * either computes the result or fills in the message. Comparisons go through values_equal and
 * less, which first reduce each operand to a broad class with basic_of. The html, js and urlquery
 * cases join their arguments into one text and then escape it. No state is kept between calls, and
 * result is written only when Ok is returned.
 */
#include "lib/tmpl/funcs.h"

#include <cstdio>

#include "lib/tmpl/print.h"
#include "lib/tmpl/printf.h"
#include "lib/tmpl/utf8.h"

namespace tmpl {

namespace {

// Classes for comparison. Every kind that is_text accepts falls into String, so two text values of
// different kinds compare by content alone. Other gathers the kinds that need a closer look or
// cannot be compared.
enum class Basic { Bool, Int, Float, String, Nil, Other };

Basic basic_of(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool: return Basic::Bool;
    case Kind::Int: return Basic::Int;
    case Kind::Float: return Basic::Float;
    case Kind::Missing:
    case Kind::Nil: return Basic::Nil;
    default: return is_text(v.kind()) ? Basic::String : Basic::Other;
  }
}

// The wanted count is text so that it can also be a lower bound: "wrong number of args for index:
// want at least 1 got 0".
std::string arity(Builtin b, const char* want, std::size_t got) {
  return std::string("wrong number of args for ") + builtin_name(b) + ": want " + want + " got " + std::to_string(got);
}

// The return value says whether the comparison was possible, equal how it came out. Fields go in
// order through values_equal, which calls back here for nested records. The first unequal field
// ends the walk, so a later field that cannot be compared goes unreported.
bool records_equal(const Value& a, const Value& b, bool& equal, std::string& message) {
  if (a.record_type() != b.record_type()) {
    message = "incompatible types for comparison";
    return false;
  }
  // A record equals itself without a look at its fields, so a list field, which values_equal
  // refuses, causes no failure here.
  if (a.record_ptr() == b.record_ptr()) {
    equal = true;
    return true;
  }
  for (std::size_t i = 0; i < a.record_type()->fields.size(); ++i) {
    if (!values_equal(a.field(i), b.field(i), equal, message)) return false;
    if (!equal) return true;
  }
  // Needed for a record type without fields, where the loop never sets equal.
  equal = true;
  return true;
}

// Text of the html/js/urlquery arguments: one text argument as it is,
// otherwise Sprint with each absent value shown as "<no value>".
std::string escaper_text(std::span<const Value> args) {
  if (args.size() == 1 && is_text(args[0].kind())) return std::string(args[0].str());
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An absent value counts as text because its marker is text, so no space is put beside it: 1
    // and 2 give "1 2", but nil and 3 give "<no value>3".
    bool text_here = args[i].is_nil() || is_text(args[i].kind());
    bool text_before = i > 0 && (args[i - 1].is_nil() || is_text(args[i - 1].kind()));
    if (i > 0 && !text_here && !text_before) out += ' ';
    if (args[i].is_nil()) out += "<no value>";
    else append_value(out, args[i]);
  }
  return out;
}

// Shared by index and slice. Only Kind::Int passes, so a float such as 1.0 is refused, not
// converted; out is left alone on failure.
bool need_int(const Value& v, int64_t& out, std::string& message) {
  if (v.kind() != Kind::Int) {
    message = "cannot index slice/array with type " + type_name(v);
    return false;
  }
  out = v.as_int();
  return true;
}

// Applies the indexes from left to right, with item holding the value reached so far: index x 1
// "a" takes element 1 of x, then key "a" of that element. Without indexes the result is args[0]
// itself.
CallStatus do_index(std::span<const Value> args, Value& result, std::string& message) {
  Value item = args[0];
  if (item.is_nil()) {
    message = "index of untyped nil";
    return CallStatus::Failed;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Value& idx = args[i];
    if (item.kind() == Kind::List || is_text(item.kind())) {
      int64_t n;
      if (!need_int(idx, n, message)) return CallStatus::Failed;
      std::size_t len = item.kind() == Kind::List ? item.list_items().size() : item.str().size();
      // Valid indexes run from 0 to len - 1, so an empty list or text has none.
      if (n < 0 || static_cast<uint64_t>(n) >= len) {
        message = "index out of range: " + std::to_string(n);
        return CallStatus::Failed;
      }
      // A list yields its element, a text yields one byte as an integer. The cast to unsigned char
      // keeps that in 0 to 255: the first UTF-8 byte of "é" gives 195, not a negative number.
      if (item.kind() == Kind::List) item = item.list_items()[static_cast<std::size_t>(n)];
      else item = Value::integer(static_cast<unsigned char>(item.str()[static_cast<std::size_t>(n)]));
    } else if (item.kind() == Kind::Map) {
      if (!is_text(idx.kind())) {
        message = "value has type " + type_name(idx) + "; should be string";
        return CallStatus::Failed;
      }
      const Map& m = item.map_entries();
      auto it = m.find(idx.str());
      // An absent key is no error: the item becomes a missing value, which is the result if no
      // index follows.
      item = it == m.end() ? Value::missing() : it->second;
    } else if (item.is_nil()) {
      message = "index of nil pointer";
      return CallStatus::Failed;
    } else {
      message = "can't index item of type " + type_name(item);
      return CallStatus::Failed;
    }
  }
  result = item;
  return CallStatus::Ok;
}

// Accepts up to three indexes after the item. The first two bound the result; the third, for lists
// only, is checked for range and order but does not change the result.
CallStatus do_slice(std::span<const Value> args, Value& result, std::string& message) {
  const Value& item = args[0];
  if (item.is_nil()) {
    message = "slice of untyped nil";
    return CallStatus::Failed;
  }
  // Has to precede the loop below, which stores each index in an array of three.
  if (args.size() > 4) {
    message = "too many slice indexes: " + std::to_string(args.size() - 1);
    return CallStatus::Failed;
  }
  std::size_t len;
  if (item.kind() == Kind::List) {
    len = item.list_items().size();
  } else if (is_text(item.kind())) {
    if (args.size() == 4) {
      message = "cannot 3-index slice a string";
      return CallStatus::Failed;
    }
    len = item.str().size();
  } else {
    message = "can't slice item of type " + type_name(item);
    return CallStatus::Failed;
  }
  // Indexes that are not given keep these defaults. For "hello", 2 alone gives "llo", while 1 3
  // gives "el".
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!need_int(args[i], idx[i - 1], message)) return CallStatus::Failed;
    // Unlike in do_index, a bound equal to len is allowed, so slicing from the very end gives an
    // empty result.
    if (idx[i - 1] < 0 || idx[i - 1] > static_cast<int64_t>(len)) {
      message = "index out of range: " + std::to_string(idx[i - 1]);
      return CallStatus::Failed;
    }
  }
  // Compares neighbours among the given indexes only: one pair for two indexes, two pairs for
  // three. A lone start needs no test, as the range check already keeps it at or below the default
  // end.
  for (int i = 0; i + 1 < static_cast<int>(args.size()) - 1; ++i) {
    if (idx[i] > idx[i + 1]) {
      message = "invalid slice index: " + std::to_string(idx[i]) + " > " + std::to_string(idx[i + 1]);
      return CallStatus::Failed;
    }
  }
  auto from = static_cast<std::size_t>(idx[0]), to = static_cast<std::size_t>(idx[1]);
  if (item.kind() == Kind::List) {
    const List& l = item.list_items();
    result = Value::list(List(l.begin() + static_cast<std::ptrdiff_t>(from), l.begin() + static_cast<std::ptrdiff_t>(to)));
  } else {
    // Offsets count bytes, so a cut can fall inside a multi-byte rune. Passing the kind on keeps a
    // slice of typed text the same type.
    result = Value::string(std::string(item.str().substr(from, to - from)), item.kind());
  }
  return CallStatus::Ok;
}

// lt for two operands.
bool less(const Value& a, const Value& b, bool& out, std::string& message) {
  // Stricter than values_equal: an absent operand is an error here, while there it merely compares
  // unequal to a present value.
  Basic ka = basic_of(a), kb = basic_of(b);
  if (ka == Basic::Nil || ka == Basic::Other || kb == Basic::Nil || kb == Basic::Other) {
    message = "invalid type for comparison";
    return false;
  }
  if (ka != kb) {
    message = "incompatible types for comparison";
    return false;
  }
  switch (ka) {
    case Basic::Int: out = a.as_int() < b.as_int(); return true;
    case Basic::Float: out = a.as_float() < b.as_float(); return true;
    // Compares by content, not by numeric value, so "10" sorts before "9".
    case Basic::String: out = a.str() < b.str(); return true;
    // Only Bool gets here: it can be tested for equality but has no order.
    default:
      message = "invalid type for comparison";
      return false;
  }
}

}  // namespace

const char* builtin_name(Builtin b) noexcept {
  switch (b) {
    case Builtin::None: return "";
    case Builtin::And: return "and";
    case Builtin::Or: return "or";
    case Builtin::Not: return "not";
    case Builtin::Len: return "len";
    case Builtin::Index: return "index";
    case Builtin::Slice: return "slice";
    case Builtin::Print: return "print";
    case Builtin::Printf: return "printf";
    case Builtin::Println: return "println";
    case Builtin::Eq: return "eq";
    case Builtin::Ne: return "ne";
    case Builtin::Lt: return "lt";
    case Builtin::Le: return "le";
    case Builtin::Gt: return "gt";
    case Builtin::Ge: return "ge";
    case Builtin::Html: return "html";
    case Builtin::Js: return "js";
    case Builtin::Urlquery: return "urlquery";
    case Builtin::Call: return "call";
  }
  return "";
}

bool values_equal(const Value& a, const Value& b, bool& equal, std::string& message) {
  Basic ka = basic_of(a), kb = basic_of(b);
  // Nothing is converted between classes, so eq 1 1.0 is an error and not true. An absent value is
  // the exception: it can be compared with anything and is unequal to whatever is present.
  if (ka != kb) {
    if (ka == Basic::Nil || kb == Basic::Nil) {
      equal = false;
      return true;
    }
    message = "incompatible types for comparison";
    return false;
  }
  switch (ka) {
    case Basic::Bool: equal = a.as_bool() == b.as_bool(); return true;
    case Basic::Int: equal = a.as_int() == b.as_int(); return true;
    case Basic::Float: equal = a.as_float() == b.as_float(); return true;
    case Basic::String: equal = a.str() == b.str(); return true;
    case Basic::Nil: equal = true; return true;
    case Basic::Other: break;
  }
  // Other lumps unlike kinds together, so the kinds must match before the typed accessors below
  // are used; a list against a time stops here.
  if (a.kind() != b.kind()) {
    message = "incompatible types for comparison";
    return false;
  }
  if (a.kind() == Kind::Record) return records_equal(a, b, equal, message);
  if (a.kind() == Kind::Time) {
    const Time& x = a.time_value();
    const Time& y = b.time_value();
    // Two zero times are equal whatever their other fields hold. Otherwise all four fields must
    // match, so one instant given with two different offsets compares unequal.
    equal = x.zero == y.zero &&
            (x.zero || (x.seconds == y.seconds && x.nanos == y.nanos && x.offset == y.offset && x.zone == y.zone));
    return true;
  }
  // Lists and maps end up here, even when both operands are the same list.
  message = "non-comparable type " + type_name(a);
  return false;
}

// Looks at each input byte once, so the ampersand of an inserted entity is not escaped again: a<b
// becomes a&lt;b. Bytes of multi-byte runes match no case and pass through.
void append_html_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // NUL is replaced by U+FFFD, spelled out as its three UTF-8 bytes.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

// ASCII is handled byte by byte; anything else is decoded first, because whether it is copied or
// escaped depends on the whole rune.
void append_js_escaped(std::string& out, std::string_view s) {
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {  // DEL is left as it is, like the other ASCII bytes
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len;
    char32_t r = decode_rune(s, i, len);
    if (is_printable(r)) {
      out.append(s, i, len);
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    }
    i += len;
  }
}

// Works on bytes, so a multi-byte rune yields one escape per byte: "é" becomes %C3%A9. As a space
// turns into +, a literal + has to be escaped, and becomes %2B.
void append_query_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Where plain char is signed, a byte above 0x7F would be negative, and c >> 4 would index
    // outside kHex.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Cases that read args[0] check the count first, since the span may be empty. Print, Println and
// the three escapers take any count, including none.
CallStatus call_builtin(Builtin b, std::span<const Value> args, Value& result, std::string& message) {
  const std::size_t n = args.size();
  switch (b) {
    case Builtin::Not:
      if (n != 1) {
        message = arity(b, "1", n);
        return CallStatus::BadArgs;
      }
      result = Value::boolean(!args[0].truth());
      return CallStatus::Ok;
    case Builtin::Len: {
      if (n != 1) {
        message = arity(b, "1", n);
        return CallStatus::BadArgs;
      }
      // The length of a text is its byte count, the same unit that index and slice use.
      const Value& v = args[0];
      if (v.kind() == Kind::List) result = Value::integer(static_cast<int64_t>(v.list_items().size()));
      else if (v.kind() == Kind::Map) result = Value::integer(static_cast<int64_t>(v.map_entries().size()));
      else if (is_text(v.kind())) result = Value::integer(static_cast<int64_t>(v.str().size()));
      else {
        message = v.kind() == Kind::Missing ? "len of untyped nil"
                  : v.kind() == Kind::Nil   ? "len of nil pointer"
                                            : "len of type " + type_name(v);
        return CallStatus::Failed;
      }
      return CallStatus::Ok;
    }
    case Builtin::Index:
      if (n < 1) {
        message = arity(b, "at least 1", n);
        return CallStatus::BadArgs;
      }
      return do_index(args, result, message);
    case Builtin::Slice:
      if (n < 1) {
        message = arity(b, "at least 1", n);
        return CallStatus::BadArgs;
      }
      return do_slice(args, result, message);
    case Builtin::Print: {
      std::string s;
      append_sprint(s, args);
      result = Value::string(std::move(s));
      return CallStatus::Ok;
    }
    case Builtin::Println: {
      std::string s;
      append_sprintln(s, args);
      result = Value::string(std::move(s));
      return CallStatus::Ok;
    }
    case Builtin::Printf: {
      if (n < 1) {
        message = arity(b, "at least 1", n);
        return CallStatus::BadArgs;
      }
      if (!is_text(args[0].kind())) {
        message = "wrong type for value; expected string; got " + type_name(args[0]);
        return CallStatus::BadArgs;
      }
      std::string s;
      append_printf(s, args[0].str(), args.subspan(1));
      result = Value::string(std::move(s));
      return CallStatus::Ok;
    }
    case Builtin::Eq: {
      if (n < 1) {
        message = arity(b, "at least 1", n);
        return CallStatus::BadArgs;
      }
      // A lone operand passes the arity test but gives nothing to compare, so this is Failed and
      // not BadArgs.
      if (n < 2) {
        message = "missing argument for comparison";
        return CallStatus::Failed;
      }
      // True when args[0] equals at least one later argument: eq 3 1 3 gives true. The first match
      // ends the loop, so an argument after it that cannot be compared does no harm, while one
      // before it fails the call.
      for (std::size_t i = 1; i < n; ++i) {
        bool eq;
        if (!values_equal(args[0], args[i], eq, message)) return CallStatus::Failed;
        if (eq) {
          result = Value::boolean(true);
          return CallStatus::Ok;
        }
      }
      result = Value::boolean(false);
      return CallStatus::Ok;
    }
    case Builtin::Ne:
    case Builtin::Lt:
    case Builtin::Le:
    case Builtin::Gt:
    case Builtin::Ge: {
      if (n != 2) {
        message = arity(b, "2", n);
        return CallStatus::BadArgs;
      }
      bool r = false;
      if (b == Builtin::Ne) {
        if (!values_equal(args[0], args[1], r, message)) return CallStatus::Failed;
        r = !r;
      } else {
        // All four order tests derive from less and values_equal: ge is not lt, le is lt or eq, gt
        // is not le. For gt 3 2 both lt and eq are false, hence true.
        bool lt;
        if (!less(args[0], args[1], lt, message)) return CallStatus::Failed;
        if (b == Builtin::Lt || b == Builtin::Ge) {
          r = b == Builtin::Lt ? lt : !lt;
        } else {
          bool eq;
          if (!values_equal(args[0], args[1], eq, message)) return CallStatus::Failed;
          r = b == Builtin::Le ? (lt || eq) : !(lt || eq);
        }
      }
      result = Value::boolean(r);
      return CallStatus::Ok;
    }
    case Builtin::Html:
    case Builtin::Js:
    case Builtin::Urlquery: {
      // Joining comes before escaping, so the absent-value marker is escaped too: html with one
      // nil argument gives &lt;no value&gt;.
      std::string text = escaper_text(args);
      std::string s;
      if (b == Builtin::Html) append_html_escaped(s, text);
      else if (b == Builtin::Js) append_js_escaped(s, text);
      else append_query_escaped(s, text);
      result = Value::string(std::move(s));
      return CallStatus::Ok;
    }
    case Builtin::Call:
      if (n < 1) {
        message = arity(b, "at least 1", n);
        return CallStatus::BadArgs;
      }
      // No kind of value is callable here, so any call with an argument ends in Failed; the value
      // only decides the message.
      message = args[0].is_nil() ? "call of nil" : "non-function of type " + type_name(args[0]);
      return CallStatus::Failed;
    case Builtin::And:
    case Builtin::Or:
    case Builtin::None:
      break;
  }
  message = "not a function";
  return CallStatus::BadArgs;
}

}  // namespace tmpl
