/*
 * Escapes text rune by rune into string or character literals. append_quoted and
 * append_quoted_rune add the delimiters and deal with invalid input, then leave each rune to
 * append_escaped_rune, which is told which delimiter to escape. can_backquote writes nothing and
 * only tests whether a raw literal would do.
 */
#include "lib/tmpl/format/quote.h"

#include <cstdio>

#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {

namespace {

void append_escaped_rune(std::string& out, char32_t r, char quote, bool ascii_only) {
  char buf[16];
  // Must come before the printable test, which would otherwise copy these two unescaped. Only the
  // active delimiter counts, so a double quote stays bare inside single quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && is_printable(r)) : is_printable(r)) {
    append_rune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t r = decode_rune(s, i, len);
    // A real U+FFFD in the text decodes to kRuneError too, but takes three bytes; length 1 marks
    // an invalid byte, which is kept as hex, so 0xFF gives \xff.
    if (r == kRuneError && len == 1) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else {
      append_escaped_rune(out, r, '"', ascii_only);
    }
    i += len;
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

void append_quoted_rune(std::string& out, char32_t r, bool ascii_only) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  out += '\'';
  append_escaped_rune(out, r, '\'', ascii_only);
  out += '\'';
}

bool can_backquote(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t r = decode_rune(s, i, len);
    if (r == kRuneError && len == 1) return false;
    if (r == '`' || r == 0xFEFF) return false;
    if (r < ' ' && r != '\t') return false;
    if (r == 0x7F) return false;
    i += len;
  }
  return true;
}

}  // namespace tmpl
