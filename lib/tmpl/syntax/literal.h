// Literal syntax of the template language: quoted strings, raw strings,
// character constants and numbers, with the spelling rules of Go literals.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/tmpl/syntax/ast.h"

namespace tmpl {

// The value of a "..." or `...` literal (quotes included in `quoted`).
// False on a malformed escape.
bool unquote_string(std::string_view quoted, std::string& out);

// The value of a '...' character constant; false unless it is exactly one
// character or escape.
bool unquote_char(std::string_view quoted, char32_t& out);

// Fills the numeric fields of `n` from n.text. Returns an empty string on
// success, else the error message ("illegal number syntax: \"1__0\"").
std::string parse_number(NumberNode& n);

}  // namespace tmpl
