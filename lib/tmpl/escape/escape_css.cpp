// Escapers for style sheets: text inside CSS strings, and bare CSS values.
#include <array>

#include "lib/tmpl/escape/escapers.h"
#include "lib/tmpl/escape/transition.h"

namespace tmpl {

namespace {

constexpr std::array<std::string_view, 128> make_table() {
  std::array<std::string_view, 128> t{};
  t[0] = "\\0";
  t['\t'] = "\\9";
  t['\n'] = "\\a";
  t['\f'] = "\\c";
  t['\r'] = "\\d";
  // HTML specials as hex escapes, so that the output may also sit in an
  // HTML attribute without further escaping.
  t['"'] = "\\22";
  t['&'] = "\\26";
  t['\''] = "\\27";
  t['('] = "\\28";
  t[')'] = "\\29";
  t['+'] = "\\2b";
  t['/'] = "\\2f";
  t[':'] = "\\3a";
  t[';'] = "\\3b";
  t['<'] = "\\3c";
  t['>'] = "\\3e";
  t['\\'] = "\\\\";
  t['{'] = "\\7b";
  t['}'] = "\\7d";
  return t;
}

constexpr auto kCss = make_table();

bool is_css_space(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

void escape_css(std::string_view s, Kind, Sink& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || kCss[c].empty()) continue;
    if (written < i) out.write(s.substr(written, i - written));
    out.write(kCss[c]);
    written = i + 1;
    // A hex escape ends at the first non-hex character; a space ends it
    // explicitly where the next character could extend it (or is a space
    // itself, which the escape would swallow).
    if (c != '\\' && (written == s.size() || is_hex_digit(s[written]) || is_css_space(s[written]))) {
      out.write(" ");
    }
  }
  if (written == 0) {
    out.write(s);
  } else if (written < s.size()) {
    out.write(s.substr(written));
  }
}

void filter_css_value(std::string_view s, Kind k, Sink& out) {
  if (k == Kind::CSS) {
    out.write(s);
    return;
  }
  std::string b = decode_css(s);
  // Values must not end the declaration, open a string, a block, a comment or
  // a function, nor break out of the style element.
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>': out.write(kFilterFailsafe); return;
      case '-':
        // "--" has no place in a value, and is half of <!-- or -->.
        if (i != 0 && b[i - 1] == '-') {
          out.write(kFilterFailsafe);
          return;
        }
        break;
      default: {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80 && is_css_nmchar(u)) id += static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u);
        break;
      }
    }
  }
  // Old IE runs expression() and Firefox -moz-binding, even spelled with
  // escapes or split by other characters.
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out.write(kFilterFailsafe);
    return;
  }
  out.write(b);
}

}  // namespace tmpl
