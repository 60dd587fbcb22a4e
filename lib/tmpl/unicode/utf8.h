// UTF-8 helpers shared by the lexer, the set rules and printing.
// Invalid bytes decode as U+FFFD, one byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tmpl {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[i]; sets `len` to the bytes it took (at least 1).
char32_t decode_rune(std::string_view s, std::size_t i, std::size_t& len) noexcept;

// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and values past U+10FFFF).
void append_rune(std::string& out, char32_t r);

// White space in Unicode's sense (tab, LF, VT, FF, CR, space, U+0085, U+00A0,
// and the separators U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t r) noexcept;

// True when `s` is empty or holds only Unicode white space.
bool is_all_space(std::string_view s) noexcept;

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s) noexcept;

// Classes of Unicode 13.0.0 (see unicode_tables.h).
// A letter: General_Category L* (Lu, Ll, Lt, Lm, Lo).
bool is_letter(char32_t r) noexcept;
// A decimal digit: General_Category Nd, in any script.
bool is_digit(char32_t r) noexcept;
// Printable: what js, %q and %+q write as itself and error texts show:
// letters, marks, numbers, punctuation, symbols and U+0020. Other white
// space, controls, format characters, surrogates, private use and
// unassigned code points are not.
bool is_printable(char32_t r) noexcept;

}  // namespace tmpl
