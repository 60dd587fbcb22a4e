// The predefined functions of the language, in one table: and or not len
// index slice print printf println eq ne lt le gt ge html js urlquery call.
//
// Each entry says how the function is called: its fixed parameters and
// whether more may follow, and whether its arguments are all evaluated before
// the call or one at a time until the result is known (and, or). The parser
// resolves names through builtin_by_name; the executor checks the argument
// count and types against the entry, then calls it.
//
// Immutable table, pure functions; safe from any thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "lib/tmpl/error.h"
#include "lib/tmpl/exec/params.h"
#include "lib/tmpl/value.h"

namespace tmpl {

enum class Eval : uint8_t {
  Eager,  // every argument, then the call
  Lazy,   // arguments in order until one's truth is `stop_on`; that one (or the last) is the result
};

struct Builtin {
  std::string_view name;
  std::span<const ParamType> params;  // the fixed parameters
  bool variadic;                      // any number of arguments may follow them
  Eval eval;
  bool stop_on;  // Lazy only
  // Eager only. Receives arguments that fit `params`; an error is the
  // function's own ("index out of range: 5").
  std::expected<Value, Error> (*call)(std::span<const Value> args);

  // The entries the contextual escaper recognises in templates.
  static const Builtin* const kHtml;
  static const Builtin* const kUrlquery;
};

// The predefined function called `name`, or nullptr.
const Builtin* builtin_by_name(std::string_view name) noexcept;

// Comparison as eq does for two operands; an error when they cannot be
// compared ("incompatible types for comparison").
std::expected<bool, Error> values_equal(const Value& a, const Value& b);

// The html, js and urlquery escaping of plain text.
void append_html_escaped(std::string& out, std::string_view s);
void append_js_escaped(std::string& out, std::string_view s);
void append_query_escaped(std::string& out, std::string_view s);

}  // namespace tmpl
