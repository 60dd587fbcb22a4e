/*
 * Converts between UTF-8 bytes and code points, and sorts code points into classes. The two
 * whole-text checks step through decode_rune and advance by the length it reports, which is at
 * least 1, so they end on malformed input too. The letter, digit and printable tests answer ASCII
 * by comparison and search sorted range tables for the rest. Nothing here keeps state between
 * calls.
 */
#include "lib/tmpl/unicode/utf8.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "lib/tmpl/unicode/unicode_tables.h"

namespace tmpl {

// The caller must pass i < s.size(), since s[i] is read unchecked. Each failure returns with len
// still 1, while a genuine U+FFFD (EF BF BD) yields len 3; callers tell the two apart that way.
char32_t decode_rune(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  len = 1;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c;
  std::size_t need;
  char32_t r, min;
  // C0 and C1 could only begin overlong forms, and F5 upward would pass U+10FFFF, so neither is
  // accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, r = c & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (i + need >= s.size()) return kRuneError;
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (cc & 0x3F);
  }
  // The lead byte alone doesn't exclude overlong forms: E0 80 80 assembles to 0, which is below
  // min 0x800 and is rejected.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  len = need + 1;
  return r;
}

void append_rune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool is_unicode_space(char32_t r) noexcept {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

bool is_all_space(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t r = decode_rune(s, i, len);
    // Malformed bytes count as content, so text holding one is not blank.
    if (r == kRuneError && len == 1) return false;
    if (!is_unicode_space(r)) return false;
    i += len;
  }
  return true;
}

bool valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t r = decode_rune(s, i, len);
    if (r == kRuneError && len == 1) return false;
    i += len;
  }
  return true;
}

namespace {

bool in_table(std::span<const unicode::CodePointRange> table, char32_t r) noexcept {
  auto it = std::upper_bound(table.begin(), table.end(), r,
                             [](char32_t c, const unicode::CodePointRange& range) { return c < range.first; });
  return it != table.begin() && r <= std::prev(it)->last;
}

}  // namespace

bool is_letter(char32_t r) noexcept {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return in_table(unicode::letters(), r);
}

bool is_digit(char32_t r) noexcept {
  if (r < 0x80) return r >= '0' && r <= '9';
  return in_table(unicode::digits(), r);
}

bool is_printable(char32_t r) noexcept {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return in_table(unicode::printables(), r);
}

}  // namespace tmpl
