// Quoting of text as double-quoted literals with backslash escapes: used by %q, %+q and %#q,
// and by error messages that quote template source.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tmpl {

// Appends `s` as a double-quoted literal: \a \b \f \n \r \t \v \\ \" escaped,
// other unprintable runes as \xHH, \uHHHH or \UHHHHHHHH; with `ascii_only`
// every non-ASCII rune is escaped too. Invalid bytes become \xHH.
void append_quoted(std::string& out, std::string_view s, bool ascii_only = false);
std::string quoted(std::string_view s);

// Appends a rune as a single-quoted literal ('a', '\n', '\u00e9' with ascii_only).
void append_quoted_rune(std::string& out, char32_t r, bool ascii_only = false);

// True when `s` can be written as a back-quoted raw literal (no back quote,
// no control character other than tab, valid UTF-8, no U+FEFF).
bool can_backquote(std::string_view s) noexcept;

}  // namespace tmpl
