// The predefined functions of the language (all but and/or, whose lazy
// argument evaluation lives in the executor): not len index slice print
// printf println eq ne lt le gt ge html js urlquery call.
//
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>

#include "lib/tmpl/ast.h"
#include "lib/tmpl/value.h"

namespace tmpl {

enum class CallStatus {
  Ok,
  Failed,      // the function reported an error: "error calling f: <message>"
  BadArgs,     // wrong number or type of arguments: the message stands alone
};

// Calls builtin `b` with `args`. On failure `message` says why.
CallStatus call_builtin(Builtin b, std::span<const Value> args, Value& result, std::string& message);

// Comparison as eq does for two operands; false with `message` set when the
// operands cannot be compared.
bool values_equal(const Value& a, const Value& b, bool& equal, std::string& message);

// text/template's html, js and urlquery escaping of plain text.
void append_html_escaped(std::string& out, std::string_view s);
void append_js_escaped(std::string& out, std::string_view s);
void append_query_escaped(std::string& out, std::string_view s);

// The name of a builtin as written in templates ("index").
const char* builtin_name(Builtin b) noexcept;

}  // namespace tmpl
