// JSON encoding of template values, byte for byte in the encoding/json
// conventions that script values in pages follow: strings with <, >, & and U+2028/U+2029
// as \u escapes (safe inside HTML and script), invalid UTF-8 as U+FFFD, maps
// in key order, record fields in declaration order, times as RFC 3339 text
// with fractional seconds trimmed and "Z" for a zero offset, floats in the
// shortest form that reads back the same.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/tmpl/value.h"

namespace tmpl {

// Appends the JSON text of `v`. Returns an empty string on success, else why
// the value has no JSON form ("json: unsupported value: NaN"); `out` then holds
// a partial text.
std::string append_json(std::string& out, const Value& v);

// Appends `s` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tmpl
