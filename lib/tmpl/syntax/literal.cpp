/*
 * Turns literals, as the lexer cut them, into values. unquote_string() and unquote_char() strip
 * the quotes and share unquote_one(), which decodes one character or escape and moves the index
 * on. parse_number() checks the underscores, removes them, tries an integer and then a float, and
 * marks on the node which of the int, uint and float forms hold the value. Malformed input comes
 * back as false or as a message.
 */
#include "lib/tmpl/syntax/literal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character or escape of a literal quoted with `quote` at s[i].
// Bytes from \x and octal escapes are raw (is_byte); other results are runes.
bool unquote_one(std::string_view s, std::size_t& i, char quote, char32_t& r, bool& is_byte) {
  // Needs i < s.size(). On success i stands just after what was read; on false it may have moved,
  // so callers give up.
  is_byte = false;
  char c = s[i];
  if (c == quote && quote != '`') return false;
  if (c != '\\') {
    std::size_t len;
    r = decode_rune(s, i, len);
    // Length 1 marks a byte that is not valid UTF-8, as opposed to the error rune properly written
    // in the text; the byte is kept as it stands.
    if (r == kRuneError && len == 1) {
      r = static_cast<unsigned char>(c);
      is_byte = true;
    }
    i += len;
    return true;
  }
  if (++i >= s.size()) return false;
  c = s[i++];
  switch (c) {
    case 'a': r = '\a'; return true;
    case 'b': r = '\b'; return true;
    case 'f': r = '\f'; return true;
    case 'n': r = '\n'; return true;
    case 'r': r = '\r'; return true;
    case 't': r = '\t'; return true;
    case 'v': r = '\v'; return true;
    case '\\': r = '\\'; return true;
    case '\'':
    case '"':
      // Inside "..." the escape \' is refused, and inside '...' the escape \" is.
      if (c != quote) return false;
      r = static_cast<char32_t>(c);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      char32_t v = 0;
      for (int k = 0; k < n; ++k) {
        int d = hex_digit(s[i + k]);
        if (d < 0) return false;
        v = v * 16 + static_cast<char32_t>(d);
      }
      i += n;
      if (c == 'x') {
        r = v;
        is_byte = true;
        return true;
      }
      // Surrogates and values past U+10FFFF are not characters. v cannot wrap before this test, as
      // eight hex digits fill exactly 32 bits.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      r = v;
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        // An octal escape has exactly three digits: c and two more. \101 gives 1*64 + 0*8 + 1 =
        // 65, while \400 would be 256 and does not fit a byte.
        if (i + 2 > s.size()) return false;
        char32_t v = static_cast<char32_t>(c - '0');
        for (int k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<char32_t>(d - '0');
        }
        if (v > 255) return false;
        i += 2;
        r = v;
        is_byte = true;
        return true;
      }
      return false;
  }
}

// Underscores must stand between two digits (or right after a base prefix).
bool underscores_ok(std::string_view s) noexcept {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  bool prefixed = s.size() > 1 && s[0] == '0' && std::string_view("xXoObB").find(s[1]) != std::string_view::npos;
  auto digit = [&](char c) { return hex ? hex_digit(c) >= 0 : (c >= '0' && c <= '9'); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') continue;
    // Index 2 follows the prefix letter and is the one place where the left side may lack a digit:
    // 0x_1F passes, 1__0 and 1_ do not.
    bool left = i > 0 && (digit(s[i - 1]) || (prefixed && i == 2));
    bool right = i + 1 < s.size() && digit(s[i + 1]);
    if (!left || !right) return false;
  }
  return true;
}

std::string strip_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Parses an integer literal with its base prefix into magnitude and sign.
bool parse_integer(std::string_view s, uint64_t& mag, bool& neg) {
  neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A leading zero without a letter means octal, so 017 is 15. A single "0" stays decimal, since
  // stripping it would leave nothing to parse.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O')
      base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return false;
  mag = 0;
  for (char c : s) {
    int d = hex_digit(c);
    // One digit function serves every base: the 'e' of 1e3 gives 14, too big for base 10, and '.'
    // gives -1. Float spellings thus fail here and go on to parse_float().
    if (d < 0 || d >= base) return false;
    // Rearranged from mag * base + d <= max and tested beforehand, because the product itself
    // could wrap.
    if (mag > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) return false;
    mag = mag * base + static_cast<uint64_t>(d);
  }
  return true;
}

bool parse_float(std::string_view s, double& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    // std::from_chars takes neither a leading '+' nor "0x", so both come off first and the sign is
    // applied at the end.
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  auto fmt = std::chars_format::general;
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    // A hexadecimal float needs its exponent.
    if (s.find_first_of("pP") == std::string_view::npos) return false;
    fmt = std::chars_format::hex;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  // The whole text must be used up: 0b1.1 stops at the 'b' and fails. 1e999 fails as out of range.
  if (ec != std::errc() || ptr != s.data() + s.size() || std::isinf(v)) return false;
  out = neg ? -v : v;
  return true;
}

}  // namespace

// When this returns false, out may hold the part decoded so far.
bool unquote_string(std::string_view quoted, std::string& out) {
  out.clear();
  if (quoted.size() < 2) return false;
  char q = quoted.front();
  if (quoted.back() != q) return false;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  if (q == '`') {
    // Dropping carriage returns gives a raw string the same value with CRLF and LF line ends.
    for (char c : body)
      if (c != '\r') out += c;
    return true;
  }
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '\n') return false;
    char32_t r;
    bool is_byte;
    if (!unquote_one(body, i, q, r, is_byte)) return false;
    if (is_byte)
      out += static_cast<char>(r);
    else
      append_rune(out, r);
  }
  return true;
}

bool unquote_char(std::string_view quoted, char32_t& out) {
  if (quoted.size() < 3 || quoted.front() != '\'' || quoted.back() != '\'') return false;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::size_t i = 0;
  bool is_byte;
  if (body[0] == '\n') return false;
  if (!unquote_one(body, i, '\'', out, is_byte)) return false;
  if (is_byte && body[0] != '\\') return false;  // a stray invalid byte
  // Anything left over means more than one character: for 'ab' i stops at 1 of 2.
  return i == body.size();
}

// The flags are set here but not cleared, and a test below reads them, so n must arrive with
// is_int, is_uint and is_float false.
std::string parse_number(NumberNode& n) {
  const std::string& text = n.text;
  auto fail = [&](const char* what) { return std::string(what) + ": \"" + text + "\""; };
  if (!text.empty() && text.back() == 'i') return "complex numbers are not supported: " + text;
  if (!text.empty() && text[0] == '\'') {
    char32_t r;
    if (!unquote_char(text, r)) return "malformed character constant: " + text;
    n.is_int = n.is_uint = n.is_float = true;
    n.int_value = static_cast<int64_t>(r);
    n.uint_value = r;
    n.float_value = static_cast<double>(r);
    return {};
  }
  if (!underscores_ok(text)) return fail("illegal number syntax");
  std::string clean = strip_underscores(text);
  uint64_t mag;
  bool neg;
  if (parse_integer(clean, mag, neg)) {
    if (neg) {
      // The negative side reaches 2^63, one more than the positive. 0 - mag wraps in uint64_t: for
      // -5 it is 2^64 - 5, which converts to -5, with no signed overflow even at the lowest value.
      if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        n.is_int = true;
        n.int_value = static_cast<int64_t>(0 - mag);
      }
    } else {
      n.is_uint = true;
      n.uint_value = mag;
      if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        n.is_int = true;
        n.int_value = static_cast<int64_t>(mag);
      }
    }
    // A value below -2^63 has set neither flag and goes on to end as "integer overflow".
    if (n.is_int || n.is_uint) {
      n.is_float = true;
      n.float_value = n.is_int ? static_cast<double>(n.int_value) : static_cast<double>(n.uint_value);
      return {};
    }
  }
  double f;
  if (!parse_float(clean, f)) return fail("illegal number syntax");
  std::string_view digits = clean;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Text without a point or exponent is refused rather than rounded to a double:
  // 18446744073709551616, which is 2^64, ends here.
  if (digits.find_first_of(".eEpP") == std::string_view::npos) return fail("integer overflow");
  n.is_float = true;
  n.float_value = f;
  // Whole floats count as integers too: 1e3 sets all three forms, -2.0 no uint, 1.5 the float
  // alone. The upper bounds are strict because 2^63 and 2^64 are exact doubles just outside the
  // integer ranges, where the conversion is undefined.
  if (f == std::trunc(f) && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
    n.is_int = true;
    n.int_value = static_cast<int64_t>(f);
  }
  if (f == std::trunc(f) && f >= 0 && f < 18446744073709551616.0) {
    n.is_uint = true;
    n.uint_value = static_cast<uint64_t>(f);
  }
  return {};
}

}  // namespace tmpl
