/*
 * Implements the predefined functions and the table that maps each name to its parameter rule,
 * evaluation mode and function pointer. A lookup scans the table, and the caller then passes the
 * evaluated arguments as a span and gets back a value or an Exec error. The functions read their
 * arguments on the strength of what their row declares, so a row and the indexes its function
 * reads have to change together. Equality goes through values_equal, ordering through less, and
 * the three escaping functions share one text builder and differ in the escaper plugged into them.
 */
#include "lib/tmpl/exec/funcs.h"

#include <array>
#include <cstdio>

#include "lib/tmpl/format/print.h"
#include "lib/tmpl/format/printf.h"
#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {

namespace {

using Result = std::expected<Value, Error>;

// A function's own failure; the executor reports it as "error calling f: ...".
std::unexpected<Error> failure(std::string message) {
  // Returning std::unexpected rather than Result lets the same helper serve functions whose
  // success type is a Value, a bool or an integer.
  return std::unexpected(Error{ErrorKind::Exec, std::move(message)});
}

// Classes used for comparison. Lists, maps, records and times all land in Other, and only
// values_equal looks further into that class.
enum class Basic { Bool, Int, Float, String, Nil, Other };

Basic basic_of(const Value& v) {
  // Every text kind maps to String, so two texts compare by content even when their kinds differ.
  // A missing value counts as Nil.
  switch (v.kind()) {
    case Kind::Bool: return Basic::Bool;
    case Kind::Int: return Basic::Int;
    case Kind::Float: return Basic::Float;
    case Kind::Missing:
    case Kind::Nil: return Basic::Nil;
    default: return is_text(v.kind()) ? Basic::String : Basic::Other;
  }
}

// Compares field by field through values_equal, so nested records recurse. The first difference or
// error ends the walk: if field 0 differs the answer is false, even when field 1 holds a list that
// could not be compared.
std::expected<bool, Error> records_equal(const Value& a, const Value& b) {
  if (a.record_type() != b.record_type()) return failure("incompatible types for comparison");
  // A record equals itself without a look at its fields, so one that holds a list still compares
  // with itself, while two separate records with equal earlier fields fail on that list.
  if (a.record_ptr() == b.record_ptr()) return true;
  for (std::size_t i = 0; i < a.record_type()->fields.size(); ++i) {
    auto eq = values_equal(a.field(i), b.field(i));
    // Hands back either outcome as it stands: the error, or the plain false.
    if (!eq || !*eq) return eq;
  }
  return true;
}

// Text of the html/js/urlquery arguments: one text argument as it is,
// otherwise Sprint with each absent value shown as "<no value>".
std::string escaper_text(std::span<const Value> args) {
  // A lone text argument skips formatting altogether.
  if (args.size() == 1 && is_text(args[0].kind())) return std::string(args[0].str());
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A space goes only between two neighbours that are both non-text, and an absent value counts
    // as text here. The arguments 1, 2, "a", 3 give "1 2a3".
    bool text_here = args[i].is_nil() || is_text(args[i].kind());
    bool text_before = i > 0 && (args[i - 1].is_nil() || is_text(args[i - 1].kind()));
    if (i > 0 && !text_here && !text_before) out += ' ';
    if (args[i].is_nil())
      out += "<no value>";
    else
      append_value(out, args[i]);
  }
  return out;
}

// Accepts an integer of any integer type. Floats and digit strings fail, even if their value is
// whole.
std::expected<int64_t, Error> index_of(const Value& v) {
  if (v.kind() != Kind::Int) return failure("cannot index slice/array with type " + type_name(v));
  return v.as_int();
}

Result do_index(std::span<const Value> args) {
  // Each index replaces item with the element it selects, so "index x 1 2" reads x[1][2]. With no
  // index the first argument itself is the result.
  Value item = args[0];
  // Covers just the first argument. A nil reached after a step is reported by the nil branch in
  // the loop, and only if another index follows.
  if (item.is_nil()) return failure("index of untyped nil");
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Value& idx = args[i];
    if (item.kind() == Kind::List || is_text(item.kind())) {
      auto n = index_of(idx);
      if (!n) return std::unexpected(n.error());
      std::size_t len = item.kind() == Kind::List ? item.list_items().size() : item.str().size();
      // Valid positions run from 0 to len - 1: with length 3, index 2 passes and 3 fails. For text
      // the length is in bytes.
      if (*n < 0 || static_cast<uint64_t>(*n) >= len) return failure("index out of range: " + std::to_string(*n));
      auto at = static_cast<std::size_t>(*n);
      // Text yields one byte as a uint8, not a character: index "ab" 0 gives 97. A further index
      // on that number then fails as not indexable.
      if (item.kind() == Kind::List)
        item = item.list_items()[at];
      else
        item = Value::integer(static_cast<unsigned char>(item.str()[at]), IntType::Uint8);
    } else if (item.kind() == Kind::Map) {
      if (!is_text(idx.kind())) return failure("value has type " + type_name(idx) + "; should be string");
      const Map& m = item.map_entries();
      auto it = m.find(idx.str());
      // An absent key is no error. It gives the missing value, which is returned if this was the
      // last index.
      item = it == m.end() ? Value::missing() : it->second;
    } else if (item.is_nil()) {
      return failure("index of nil pointer");
    } else {
      return failure("can't index item of type " + type_name(item));
    }
  }
  return item;
}

Result do_slice(std::span<const Value> args) {
  const Value& item = args[0];
  if (item.is_nil()) return failure("slice of untyped nil");
  // args counts the sliced item too, so four arguments mean three indexes.
  if (args.size() > 4) return failure("too many slice indexes: " + std::to_string(args.size() - 1));
  std::size_t len;
  if (item.kind() == Kind::List) {
    len = item.list_items().size();
  } else if (is_text(item.kind())) {
    if (args.size() == 4) return failure("cannot 3-index slice a string");
    len = item.str().size();
  } else {
    return failure("can't slice item of type " + type_name(item));
  }
  // Defaults for omitted indexes: start at 0, end and limit at the length. Given indexes overwrite
  // them from the left.
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto n = index_of(args[i]);
    if (!n) return std::unexpected(n.error());
    // Unlike in do_index, a bound may equal the length, so slice "abc" 3 is valid and gives an
    // empty string.
    if (*n < 0 || *n > static_cast<int64_t>(len)) return failure("index out of range: " + std::to_string(*n));
    idx[i - 1] = *n;
  }
  // Checks that the given indexes do not decrease, pair by pair. Two indexes make one pair and
  // three make two. A single index needs no check, because the range test already keeps it at or
  // below the default end.
  for (int i = 0; i + 1 < static_cast<int>(args.size()) - 1; ++i) {
    if (idx[i] > idx[i + 1]) {
      return failure("invalid slice index: " + std::to_string(idx[i]) + " > " + std::to_string(idx[i + 1]));
    }
  }
  // A third index has been validated by now but has no effect on the elements returned.
  auto from = static_cast<std::size_t>(idx[0]), to = static_cast<std::size_t>(idx[1]);
  if (item.kind() == Kind::List) {
    // Builds a new list from the range and carries the element type over, so that an empty result
    // still knows it.
    const List& l = item.list_items();
    return Value::list(List(l.begin() + static_cast<std::ptrdiff_t>(from), l.begin() + static_cast<std::ptrdiff_t>(to)),
                       item.list_elem_type());
  }
  // Offsets are bytes, so a bound inside a multi-byte character splits it. The result keeps the
  // text kind of its source.
  return Value::string(std::string(item.str().substr(from, to - from)), item.kind());
}

// lt for two operands.
std::expected<bool, Error> less(const Value& a, const Value& b) {
  Basic ka = basic_of(a), kb = basic_of(b);
  // This test comes before the mismatch test and so decides the message: nil against 1 is an
  // "invalid type", while 1 against 1.5 is "incompatible types".
  if (ka == Basic::Nil || ka == Basic::Other || kb == Basic::Nil || kb == Basic::Other) {
    return failure("invalid type for comparison");
  }
  if (ka != kb) return failure("incompatible types for comparison");
  // Two booleans have the same class and get this far, then fail in the default branch, as they
  // have no order. Text is ordered by bytes, so "B" comes before "a".
  switch (ka) {
    case Basic::Int: return a.as_int() < b.as_int();
    case Basic::Float: return a.as_float() < b.as_float();
    case Basic::String: return a.str() < b.str();
    default: return failure("invalid type for comparison");
  }
}

// --- The functions ----------------------------------------------------------

Result text_result(std::string s) { return Value::string(std::move(s)); }

Result f_not(std::span<const Value> a) { return Value::boolean(!a[0].truth()); }

// For text this is the byte count, so a two-byte UTF-8 letter counts as 2.
Result f_len(std::span<const Value> a) {
  const Value& v = a[0];
  if (v.kind() == Kind::List) return Value::integer(static_cast<int64_t>(v.list_items().size()));
  if (v.kind() == Kind::Map) return Value::integer(static_cast<int64_t>(v.map_entries().size()));
  if (is_text(v.kind())) return Value::integer(static_cast<int64_t>(v.str().size()));
  // Missing and Nil share a class in comparisons but have separate messages here.
  if (v.kind() == Kind::Missing) return failure("len of untyped nil");
  if (v.kind() == Kind::Nil) return failure("len of nil pointer");
  return failure("len of type " + type_name(v));
}

Result f_print(std::span<const Value> a) {
  std::string s;
  append_sprint(s, a);
  return text_result(std::move(s));
}

Result f_println(std::span<const Value> a) {
  std::string s;
  append_sprintln(s, a);
  return text_result(std::move(s));
}

Result f_printf(std::span<const Value> a) {
  std::string s;
  // The String parameter in the table row is what allows a[0] to be read as text. With no further
  // arguments the subspan is empty.
  append_printf(s, a[0].str(), a.subspan(1));
  return text_result(std::move(s));
}

Result f_eq(std::span<const Value> a) {
  // The table requires only one argument, so a single operand gets through the executor's count
  // check and is refused here.
  if (a.size() < 2) return failure("missing argument for comparison");
  // Compares the first operand with the others in order and stops at the first match or error. So
  // eq 1 1 "a" is true, while eq 1 "a" 1 is an error.
  for (std::size_t i = 1; i < a.size(); ++i) {
    auto eq = values_equal(a[0], a[i]);
    if (!eq) return std::unexpected(eq.error());
    if (*eq) return Value::boolean(true);
  }
  return Value::boolean(false);
}

Result f_ne(std::span<const Value> a) {
  auto eq = values_equal(a[0], a[1]);
  // An error must not be negated into true. Nil against a number is no error, though: it is
  // unequal, so ne gives true.
  if (!eq) return std::unexpected(eq.error());
  return Value::boolean(!*eq);
}

// lt and ge from "less"; le and gt also need "equal".
template <bool WithEqual, bool Negate>
Result f_order(std::span<const Value> a) {
  // For gt 3 2, less is false and equal is false, and the negation makes it true. For ge 2 2, less
  // alone is false and negates to true.
  auto lt = less(a[0], a[1]);
  if (!lt) return std::unexpected(lt.error());
  bool r = *lt;
  if (WithEqual && !r) {
    auto eq = values_equal(a[0], a[1]);
    if (!eq) return std::unexpected(eq.error());
    r = *eq;
  }
  return Value::boolean(Negate ? !r : r);
}

// The escaper is a template argument, so each instantiation is an ordinary function whose address
// fits the table's pointer type.
template <void (*Escape)(std::string&, std::string_view)>
Result f_escape(std::span<const Value> a) {
  std::string s;
  Escape(s, escaper_text(a));
  return text_result(std::move(s));
}

Result f_call(std::span<const Value> a) {
  // Both paths end in an error; nil differs from other values only in the message.
  return failure(a[0].is_nil() ? "call of nil" : "non-function of type " + type_name(a[0]));
}

// The table rows hold spans into these arrays, so the arrays need static storage.
constexpr std::array<ParamType, 0> kNoParams{};
constexpr std::array<ParamType, 1> kOne{ParamType::Any};
constexpr std::array<ParamType, 2> kTwo{ParamType::Any, ParamType::Any};
constexpr std::array<ParamType, 1> kFormat{ParamType::String};

constexpr Eval kE = Eval::Eager;

// "and" and "or" have a null call pointer because the executor evaluates them itself, stopping at
// the first false or the first true argument. A variadic row's parameters are its minimum count:
// kOne needs at least one argument, kNoParams none. The two flags of f_order are "also accept
// equal" and "negate".
constexpr Builtin kBuiltins[] = {
    {"and", kOne, true, Eval::Lazy, false, nullptr},
    {"or", kOne, true, Eval::Lazy, true, nullptr},
    {"not", kOne, false, kE, false, f_not},
    {"len", kOne, false, kE, false, f_len},
    {"index", kOne, true, kE, false, do_index},
    {"slice", kOne, true, kE, false, do_slice},
    {"print", kNoParams, true, kE, false, f_print},
    {"printf", kFormat, true, kE, false, f_printf},
    {"println", kNoParams, true, kE, false, f_println},
    {"eq", kOne, true, kE, false, f_eq},
    {"ne", kTwo, false, kE, false, f_ne},
    {"lt", kTwo, false, kE, false, f_order<false, false>},
    {"le", kTwo, false, kE, false, f_order<true, false>},
    {"gt", kTwo, false, kE, false, f_order<true, true>},
    {"ge", kTwo, false, kE, false, f_order<false, true>},
    {"html", kNoParams, true, kE, false, f_escape<append_html_escaped>},
    {"js", kNoParams, true, kE, false, f_escape<append_js_escaped>},
    {"urlquery", kNoParams, true, kE, false, f_escape<append_query_escaped>},
    {"call", kOne, true, kE, false, f_call},
};

// Being constexpr lets the static pointers below be computed at compile time. The match is exact,
// and nullptr means no such name.
constexpr const Builtin* find_builtin(std::string_view name) noexcept {
  for (const Builtin& b : kBuiltins)
    if (b.name == name) return &b;
  return nullptr;
}

}  // namespace

const Builtin* builtin_by_name(std::string_view name) noexcept { return find_builtin(name); }

// Constant-initialized: usable from any other static initializer.
const Builtin* const Builtin::kHtml = find_builtin("html");
// Both names looked up here must stay in the table: if a row were renamed, the lookup would yield
// a null pointer and still compile.
const Builtin* const Builtin::kUrlquery = find_builtin("urlquery");

std::expected<bool, Error> values_equal(const Value& a, const Value& b) {
  // Integers are compared by value whatever their integer type, so a month equals the literal 3 in
  // March. An integer and a float are an error, not a converted comparison.
  Basic ka = basic_of(a), kb = basic_of(b);
  if (ka != kb) {
    // Nil against any other class is simply unequal, not an error.
    if (ka == Basic::Nil || kb == Basic::Nil) return false;
    return failure("incompatible types for comparison");
  }
  switch (ka) {
    case Basic::Bool: return a.as_bool() == b.as_bool();
    case Basic::Int: return a.as_int() == b.as_int();
    case Basic::Float: return a.as_float() == b.as_float();
    case Basic::String: return a.str() == b.str();
    case Basic::Nil: return true;
    case Basic::Other: break;
  }
  if (a.kind() != b.kind()) return failure("incompatible types for comparison");
  if (a.kind() == Kind::Record) return records_equal(a, b);
  // Times are equal only if offset and zone name match as well, so one instant in two zones is
  // unequal here, while the Equal method calls it equal. Two zero times match without a look at
  // the other members.
  if (a.kind() == Kind::Time) {
    const Time& x = a.time_value();
    const Time& y = b.time_value();
    return x.zero == y.zero &&
           (x.zero || (x.seconds == y.seconds && x.nanos == y.nanos && x.offset == y.offset && x.zone == y.zone));
  }
  // Lists and maps end here, even when one is compared with itself.
  return failure("non-comparable type " + type_name(a));
}

void append_html_escaped(std::string& out, std::string_view s) {
  // Works byte by byte; bytes of multi-byte characters match no case and pass through. Text that
  // is already escaped is escaped again, so "&amp;" becomes "&amp;amp;".
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

void append_js_escaped(std::string& out, std::string_view s) {
  char buf[16];
  // The loop has no step of its own: the ASCII path moves on by one byte, the other path by the
  // length of the decoded rune.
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
    // Printable runes are copied as their original bytes, others are written as hexadecimal. The
    // buffer holds the longest result: two characters of prefix, eight digits and the terminator
    // make 11.
    if (is_printable(r)) {
      out.append(s, i, len);
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    }
    i += len;
  }
}

void append_query_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Without the unsigned conversion a byte above 0x7F could be negative, and the shift below
    // would index before the start of kHex.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High digit first: '&' is 0x26, giving "%26". A multi-byte character yields one such group
      // per byte.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace tmpl
