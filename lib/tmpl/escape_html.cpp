// Escapers for HTML text, attribute values and attribute names.
#include <array>
#include <cstdio>

#include "lib/tmpl/escapers.h"
#include "lib/tmpl/transition.h"
#include "lib/tmpl/utf8.h"

namespace tmpl {

namespace {

using Table = std::array<std::string_view, 128>;

constexpr Table make_table(bool amp, bool nospace) {
  Table t{};
  t[0] = nospace ? "&#xfffd;" : "\xef\xbf\xbd";
  t['"'] = "&#34;";
  if (amp) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  if (nospace) {
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    // IE takes a backtick for a quote.
    t['`'] = "&#96;";
  }
  return t;
}

constexpr Table kHtml = make_table(true, false);
constexpr Table kHtmlNorm = make_table(false, false);
constexpr Table kNospace = make_table(true, true);
constexpr Table kNospaceNorm = make_table(false, true);

// Replaces the bytes that `table` lists, copying runs of other bytes in one
// write. For unquoted values, the noncharacters U+FDD0..U+FDEF and
// U+FFF0..U+FFFF (invalid bytes read as U+FFFD) become numeric references too.
template <bool kNoncharsToRefs>
void replace_html(std::string_view s, const Table& table, Sink& out) {
  std::size_t written = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!table[c].empty()) {
        if (written < i) out.write(s.substr(written, i - written));
        out.write(table[c]);
        written = i + 1;
      }
      ++i;
      continue;
    }
    if constexpr (!kNoncharsToRefs) {
      ++i;
    } else {
      std::size_t len = 1;
      char32_t r = decode_rune(s, i, len);
      if ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF)) {
        if (written < i) out.write(s.substr(written, i - written));
        char buf[16];
        int n = std::snprintf(buf, sizeof buf, "&#x%x;", static_cast<unsigned>(r));
        out.write(std::string_view(buf, static_cast<std::size_t>(n)));
        written = i + len;
      }
      i += len;
    }
  }
  if (written == 0) {
    out.write(s);
  } else if (written < s.size()) {
    out.write(s.substr(written));
  }
}

}  // namespace

void escape_html(std::string_view s, Kind k, Sink& out) {
  if (k == Kind::HTML) {
    out.write(s);
    return;
  }
  replace_html<false>(s, kHtml, out);
}

void escape_attr(std::string_view s, Kind k, Sink& out) {
  if (k == Kind::HTML) {
    replace_html<false>(strip_tags(s), kHtmlNorm, out);
    return;
  }
  replace_html<false>(s, kHtml, out);
}

void escape_rcdata(std::string_view s, Kind k, Sink& out) {
  replace_html<false>(s, k == Kind::HTML ? kHtmlNorm : kHtml, out);
}

void escape_nospace(std::string_view s, Kind k, Sink& out) {
  if (s.empty()) {
    // An empty unquoted value would let the text after it join the tag.
    out.write(kFilterFailsafe);
    return;
  }
  if (k == Kind::HTML) {
    replace_html<true>(strip_tags(s), kNospaceNorm, out);
    return;
  }
  replace_html<true>(s, kNospace, out);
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
      Step d = c.element != Element::None && !is_in_tag(c.state)
                   ? special_tag_end(c, s.substr(i))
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
