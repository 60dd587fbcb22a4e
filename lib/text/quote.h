// Quoting a piece of outside text (a request's date, a column's name) for an
// error message: the text between double quotes, with `"` and `\` escaped
// and nothing left in it that could break the message's line or its
// encoding. Pure functions; safe from any thread.
//
// The template language quotes its own literals by different rules (Unicode
// printability, \u escapes): see lib/tmpl/format/quote.h.
#pragma once

#include <string>
#include <string_view>

namespace text {

enum class NonAscii {
  KeepUtf8,    // a well-formed multi-byte UTF-8 sequence stays as it is
  EscapeBytes  // every byte outside ASCII becomes \xNN: the result is ASCII
};

// `s` between double quotes: printable ASCII stays; `"` and `\` get a
// backslash; BEL, BS, FF, LF, CR, TAB and VT are written \a \b \f \n \r \t \v;
// bytes outside ASCII as `non_ascii` says; every other byte as \xNN with two
// lower-case hexadecimal digits.
std::string quoted(std::string_view s, NonAscii non_ascii = NonAscii::KeepUtf8);

}  // namespace text
