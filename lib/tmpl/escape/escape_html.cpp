// Escapers for HTML text, attribute values and attribute names.
#include <array>
#include <cstdio>

#include "lib/tmpl/escape/escapers.h"
#include "lib/tmpl/escape/transition.h"
#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {

namespace {

// Replacements for ASCII bytes, and which bytes need looking at (the
// replaced ones, and for unquoted values every non-ASCII byte).
struct Table {
  std::array<std::string_view, 128> repl{};
  std::array<bool, 256> special{};
};

constexpr Table make_table(bool amp, bool nospace) {
  Table t{};
  auto& r = t.repl;
  r[0] = nospace ? "&#xfffd;" : "\xef\xbf\xbd";
  r['"'] = "&#34;";
  if (amp) r['&'] = "&amp;";
  r['\''] = "&#39;";
  r['+'] = "&#43;";
  r['<'] = "&lt;";
  r['>'] = "&gt;";
  if (nospace) {
    r['\t'] = "&#9;";
    r['\n'] = "&#10;";
    r['\v'] = "&#11;";
    r['\f'] = "&#12;";
    r['\r'] = "&#13;";
    r[' '] = "&#32;";
    r['='] = "&#61;";
    // IE takes a backtick for a quote.
    r['`'] = "&#96;";
  }
  for (int c = 0; c < 128; ++c) t.special[c] = !r[c].empty();
  for (int c = 128; c < 256; ++c) t.special[c] = nospace;
  return t;
}

constexpr Table kHtml = make_table(true, false);
constexpr Table kHtmlNorm = make_table(false, false);
constexpr Table kNospace = make_table(true, true);
constexpr Table kNospaceNorm = make_table(false, true);

// Replaces the bytes that `table` lists, copying runs of other bytes in one
// write. For unquoted values, the noncharacters U+FDD0..U+FDEF and
// U+FFF0..U+FFFF (invalid bytes read as U+FFFD) become numeric references too.
void replace_html(std::string_view s, const Table& table, Sink& out) {
  const std::size_t n = s.size();
  std::size_t written = 0;
  std::size_t i = 0;
  for (;;) {
    while (i < n && !table.special[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (written < i) out.write(s.substr(written, i - written));
      out.write(table.repl[c]);
      written = ++i;
      continue;
    }
    std::size_t len = 1;
    char32_t r = decode_rune(s, i, len);
    if ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF)) {
      if (written < i) out.write(s.substr(written, i - written));
      char buf[16];
      int k = std::snprintf(buf, sizeof buf, "&#x%x;", static_cast<unsigned>(r));
      out.write(std::string_view(buf, static_cast<std::size_t>(k)));
      written = i + len;
    }
    i += len;
  }
  if (written == 0) {
    out.write(s);
  } else if (written < n) {
    out.write(s.substr(written));
  }
}

}  // namespace

void escape_html(std::string_view s, Kind k, Sink& out) {
  if (k == Kind::HTML) {
    out.write(s);
    return;
  }
  replace_html(s, kHtml, out);
}

void escape_attr(std::string_view s, Kind k, Sink& out) {
  if (k == Kind::HTML) {
    replace_html(strip_tags(s), kHtmlNorm, out);
    return;
  }
  replace_html(s, kHtml, out);
}

void escape_rcdata(std::string_view s, Kind k, Sink& out) { replace_html(s, k == Kind::HTML ? kHtmlNorm : kHtml, out); }

void escape_nospace(std::string_view s, Kind k, Sink& out) {
  if (s.empty()) {
    // An empty unquoted value would let the text after it join the tag.
    out.write(kFilterFailsafe);
    return;
  }
  if (k == Kind::HTML) {
    replace_html(strip_tags(s), kNospaceNorm, out);
    return;
  }
  replace_html(s, kNospace, out);
}

void filter_html_name(std::string_view s, Kind k, Sink& out) {
  if (k == Kind::HTMLAttr) {
    out.write(s);
    return;
  }
  // Without a name, the value meant for it would bind to the attribute before.
  if (s.empty()) {
    out.write(kFilterFailsafe);
    return;
  }
  std::string name;
  name.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t r = decode_rune(s, i, len);
    i += len;
    if (r >= 'A' && r <= 'Z') r += 32;
    if (r == 0x212A) r = 'k';  // KELVIN SIGN lower-cases to ASCII
    if (!((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9'))) {
      out.write(kFilterFailsafe);
      return;
    }
    name += static_cast<char>(r);
  }
  // Names that take script, style or URLs, or are otherwise risky to set from
  // data, are refused.
  if (attr_type(name) != ContentType::Plain) {
    out.write(kFilterFailsafe);
    return;
  }
  out.write(name);
}

std::string strip_tags(std::string_view html) {
  std::string b;
  std::string_view s = html;
  Context c;
  std::size_t i = 0;
  bool all_text = true;
  while (i != s.size()) {
    if (c.delim == Delim::None) {
      // Script and style content is read like RCDATA: skipped to its end tag.
      Step d = c.element != Element::None && !is_in_tag(c.state) ? special_tag_end(c, s.substr(i))
                                                                 : transition(c, s.substr(i));
      std::size_t i1 = i + d.n;
      if (c.state == State::Text || c.state == State::RCDATA) {
        // Keep the text up to the start of the tag or comment.
        std::size_t j = i1;
        if (d.c.state != c.state) {
          for (std::size_t j1 = j; j1 > i; --j1) {
            if (s[j1 - 1] == '<') {
              j = j1 - 1;
              break;
            }
          }
        }
        b.append(s.substr(i, j - i));
      } else {
        all_text = false;
      }
      if (d.n == 0 && d.c == c) break;  // no progress: malformed beyond repair
      c = d.c;
      i = i1;
      continue;
    }
    std::string_view ends = c.delim == Delim::DoubleQuote   ? std::string_view("\"")
                            : c.delim == Delim::SingleQuote ? std::string_view("'")
                                                            : std::string_view(" \t\n\f\r>");
    std::size_t i1 = s.find_first_of(ends, i);
    if (i1 == std::string_view::npos) break;
    if (c.delim != Delim::SpaceOrTagEnd) ++i1;  // the closing quote
    Context t;
    t.state = State::Tag;
    t.element = c.element;
    c = t;
    i = i1;
  }
  if (all_text) return std::string(html);
  if (c.state == State::Text || c.state == State::RCDATA) b.append(s.substr(i));
  return b;
}

}  // namespace tmpl
