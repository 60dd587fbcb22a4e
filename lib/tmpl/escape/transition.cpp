/*
 * Follows template text through HTML, script, style and URL syntax, so that the context at any
 * point of the text is known. context_after_text is the outer step: it cuts the text at the end of
 * a special element or attribute value and passes the piece to transition, which picks a scanner
 * by state. Each scanner returns a new Context and the bytes it consumed; the caller repeats with
 * the rest, and a step may consume nothing if it changes the state. Contexts are passed along and
 * never shared, and errors are contexts too, returned with the whole text consumed. The remaining
 * functions decode CSS and HTML escapes and classify attribute names and script types.
 */
#include "lib/tmpl/escape/transition.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/tmpl/format/quote.h"
#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {

namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// Folds ASCII letters only and ignores the locale, so bytes of multi-byte characters never change.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) noexcept { return is_alpha(c) || (c >= '0' && c <= '9'); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns s.size() when nothing but white space is left, which callers test before they read s[i].
std::size_t eat_space(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && is_tag_space(s[i])) ++i;
  return i;
}

std::size_t find_any(std::string_view s, std::string_view set, std::size_t from = 0) noexcept {
  return s.find_first_of(set, from);
}

// Quotes `s` the way error messages show text: in double quotes with %q-style
// escapes, at most `max` runes of it (0: all).
std::string quote(std::string_view s, std::size_t max = 0) {
  std::size_t end = s.size();
  // Counts runes and not bytes, so the cut never falls inside a valid multi-byte character.
  if (max) {
    std::size_t i = 0;
    for (std::size_t runes = 0; i < s.size() && runes < max; ++runes) {
      std::size_t len = 1;
      decode_rune(s, i, len);
      i += len;
    }
    end = i;
  }
  return quoted(s.substr(0, end));
}

// The end of the tag name starting at s[i] ("x-y" and "x:y" allowed), and
// the element it names; i itself when no name starts there.
std::size_t eat_tag_name(std::string_view s, std::size_t i, Element& e) {
  // Set before any return, so a caller's variable never keeps the element of an earlier tag.
  e = Element::None;
  if (i >= s.size() || !is_alpha(s[i])) return i;
  // A ':' or '-' belongs to the name only if a letter or digit follows. In "x-y>" the name is
  // three bytes long, in "x->" just one.
  std::size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (is_alnum(x)) {
      ++j;
    } else if ((x == ':' || x == '-') && j + 1 < s.size() && is_alnum(s[j + 1])) {
      j += 2;
    } else {
      break;
    }
  }
  // Tag names are case-insensitive, so "SCRIPT" has to select the same element as "script".
  std::string name = to_lower(s.substr(i, j - i));
  if (name == "script") {
    e = Element::Script;
  } else if (name == "style") {
    e = Element::Style;
  } else if (name == "textarea") {
    e = Element::Textarea;
  } else if (name == "title") {
    e = Element::Title;
  }
  return j;
}

// The end of an attribute name starting at s[i]; on a quote or '<' inside
// it sets `err` (browsers disagree on such names).
std::size_t eat_attr_name(std::string_view s, std::size_t i, std::string& err) {
  // Returns i itself when s[i] already ends a name, as with a leading '='. Callers compare the two
  // positions to detect an empty name.
  for (std::size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>': return j;
      case '\'':
      case '"':
      // The message shows the offending character and at most 32 runes of the text from the start
      // of the name, which keeps it short for long templates.
      case '<': err = quote(s.substr(j, 1)) + " in attribute name: " + quote(s, 32); return j;
      default: break;
    }
  }
  // The name reached the end of the text and may continue in the next piece. t_tag and t_attr_name
  // recognise this by comparing the result with s.size().
  return s.size();
}

// Chooses how an element's body is read: script and style have their own languages, while textarea
// and title hold text in which tags are not recognised.
State element_content_state(Element e) noexcept {
  switch (e) {
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea:
    case Element::Title: return State::RCDATA;
    case Element::None: break;
  }
  return State::Text;
}

Step t_text(const Context& c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find('<', k);
    // A '<' as the last byte is still text, since no name follows it here.
    if (i == kNpos || i + 1 == s.size()) return {c, s.size()};
    if (s.compare(i, 4, "<!--") == 0) {
      // Starts from a fresh Context, so nothing from before the comment is carried into it.
      Context d;
      d.state = State::HTMLCmt;
      return {d, i + 4};
    }
    ++i;
    bool end_tag = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end_tag = true;
      ++i;
    }
    Element e;
    std::size_t j = eat_tag_name(s, i, e);
    if (j != i) {
      Context d;
      d.state = State::Tag;
      // An end tag carries no element. Otherwise the '>' of "</script>" would enter script state
      // again instead of returning to text.
      d.element = end_tag ? Element::None : e;
      return {d, j};
    }
    // No tag name followed, so the '<' was plain text. The search resumes right behind it: in
    // "a<3<b" the second '<' is still found.
    k = j;
  }
}

Step t_tag(const Context& c, std::string_view s) {
  std::size_t i = eat_space(s, 0);
  if (i == s.size()) return {c, s.size()};
  // The element stays in the context while its body is scanned, because special_tag_end needs it
  // to know which end tag to look for.
  if (s[i] == '>') {
    Context d;
    d.state = element_content_state(c.element);
    d.element = c.element;
    return {d, i + 1};
  }
  std::string err;
  std::size_t j = eat_attr_name(s, i, err);
  if (!err.empty()) return {Context::error(std::move(err)), s.size()};
  // The scan stopped at its first character without an error, so there is no name. A '=' directly
  // after the tag name, as in "<a =x>", ends here.
  if (i == j) {
    return {Context::error("expected space, attr name, or end of tag, but got " + quote(s.substr(i))), s.size()};
  }
  std::string name = to_lower(s.substr(i, j - i));
  Context d;
  d.element = c.element;
  // The type of a script element decides whether its body is script at all, so it is tracked
  // separately; context_after_text evaluates it when the value ends.
  if (c.element == Element::Script && name == "type") {
    d.attr = AttrKind::ScriptType;
  } else {
    // Kinds without a case here, such as plain and unsafe ones, leave the default attribute kind
    // in place.
    switch (attr_type(name)) {
      case ContentType::URL: d.attr = AttrKind::URL; break;
      case ContentType::CSS: d.attr = AttrKind::Style; break;
      case ContentType::JS: d.attr = AttrKind::Script; break;
      case ContentType::Srcset: d.attr = AttrKind::Srcset; break;
      default: break;
    }
  }
  // A name that touches the end of the text may go on in the next piece, so the state stays
  // AttrName. The attribute kind chosen above is kept while t_attr_name looks for the end.
  d.state = j == s.size() ? State::AttrName : State::AfterName;
  return {d, j};
}

Step t_attr_name(const Context& c, std::string_view s) {
  std::string err;
  std::size_t i = eat_attr_name(s, 0, err);
  if (!err.empty()) return {Context::error(std::move(err)), s.size()};
  Context d = c;
  // May consume nothing, for example when the text begins with '='. The change to AfterName still
  // guarantees progress.
  if (i != s.size()) d.state = State::AfterName;
  return {d, i};
}

Step t_after_name(const Context& c, std::string_view s) {
  std::size_t i = eat_space(s, 0);
  // White space alone decides nothing: a '=' may still follow in the next piece.
  if (i == s.size()) return {c, s.size()};
  Context d = c;
  if (s[i] != '=') {
    // A valueless attribute, or the end of the tag.
    d.state = State::Tag;
    // Consumes just the white space and leaves s[i] to t_tag. After "checked" in "<input
    // checked>", that is the '>' which closes the tag.
    return {d, i};
  }
  d.state = State::BeforeValue;
  return {d, i + 1};
}

Step t_before_value(const Context& c, std::string_view s) {
  std::size_t i = eat_space(s, 0);
  if (i == s.size()) return {c, s.size()};
  Context d = c;
  // Unquoted unless a quote follows. In that case the first character of the value is not
  // consumed, because it already belongs to the value.
  d.delim = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') {
    d.delim = Delim::SingleQuote;
    ++i;
  } else if (s[i] == '"') {
    d.delim = Delim::DoubleQuote;
    ++i;
  }
  // The kind recorded with the name selects the language of the value, such as script for an event
  // handler or a URL for href.
  d.state = attr_start_state(c.attr);
  return {d, i};
}

Step t_html_cmt(const Context& c, std::string_view s) {
  std::size_t i = s.find("-->");
  if (i == kNpos) return {c, s.size()};
  // The default Context means plain HTML text, which is what follows a comment.
  return {Context{}, i + 3};
}

Step t_url(const Context& c, std::string_view s) {
  Context d = c;
  // Once a '?' or '#' was seen, the part stays QueryOrFrag, because no branch here leads back.
  // "/p" gives PreQuery, and a later "?a=" moves on to QueryOrFrag.
  if (s.find_first_of("#?") != kNpos) {
    d.url_part = UrlPart::QueryOrFrag;
  } else if (eat_space(s, 0) != s.size() && c.url_part == UrlPart::None) {
    d.url_part = UrlPart::PreQuery;
  }
  return {d, s.size()};
}

// After these words an expression or statement follows, so a '/' there opens a regexp, as in
// "return /x/". After another identifier it divides.
bool is_regexp_preceder_keyword(std::string_view w) noexcept {
  static constexpr std::string_view kWords[] = {"break", "case",       "continue", "delete", "do",  "else",   "finally",
                                                "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// Strips trailing JS white space: tab, LF, FF, CR, space, U+2028, U+2029.
std::string_view trim_js_space_right(std::string_view s) noexcept {
  for (;;) {
    if (s.empty()) return s;
    char last = s.back();
    if (last == '\t' || last == '\n' || last == '\f' || last == '\r' || last == ' ') {
      s.remove_suffix(1);
    } else if (s.ends_with("\u2028") || s.ends_with("\u2029")) {
      // Both separators take three bytes in UTF-8, so they are removed as a unit.
      s.remove_suffix(3);
    } else {
      return s;
    }
  }
}

// Whether a '/' after the script code `s` starts a regexp or is a division.
JsCtx next_js_ctx(std::string_view s, JsCtx preceding) noexcept {
  s = trim_js_space_right(s);
  // With nothing but white space, the earlier answer still holds, which lets the decision survive
  // a split in the text.
  if (s.empty()) return preceding;
  const char c = s.back();
  const std::size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // "x++ /" divides, "x + /" starts a regexp; "---" is "-- -".
      std::size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      // The length of the run of equal signs decides. "x++" has two, so a '/' divides; "x +" has
      // one and "---" has three, and both leave an operator waiting for its operand.
      return ((n - start) & 1) ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
      // "42." is a number.
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
      // A dot that does not end a number is treated like the operators below.
      return JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      // Operators and openers precede expressions. A '}' usually ends a
      // block rather than an object literal that is then divided.
      return JsCtx::Regexp;
    default: {
      std::size_t j = n;
      while (j > 0 && is_js_ident_part(static_cast<unsigned char>(s[j - 1]))) --j;
      // Compares the whole trailing identifier, so "myreturn" is not taken for a keyword. After
      // ')' or ']' that identifier is empty and the result is division.
      if (is_regexp_preceder_keyword(s.substr(j))) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
  }
}

Step t_js(const Context& c, std::string_view s) {
  Context d = c;
  // Only quotes, backquotes and slashes can leave plain script code. Everything before the first
  // of them just determines how a '/' would be read.
  std::size_t i = find_any(s, "\"`'/");
  if (i == kNpos) {
    d.js_ctx = next_js_ctx(s, c.js_ctx);
    return {d, s.size()};
  }
  // Evaluates the code in front of the found character, which the '/' case below needs for its
  // choice.
  d.js_ctx = next_js_ctx(s.substr(0, i), c.js_ctx);
  switch (s[i]) {
    case '"':
      d.state = State::JSDqStr;
      d.js_ctx = JsCtx::Regexp;
      break;
    case '\'':
      d.state = State::JSSqStr;
      d.js_ctx = JsCtx::Regexp;
      break;
    case '`':
      d.state = State::JSBqStr;
      d.js_ctx = JsCtx::Regexp;
      break;
    default:  // '/'
      if (i + 1 < s.size() && s[i + 1] == '/') {
        d.state = State::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        d.state = State::JSBlockCmt;
        ++i;
      } else if (d.js_ctx == JsCtx::Regexp) {
        d.state = State::JSRegexp;
      } else if (d.js_ctx == JsCtx::DivOp) {
        // After the division operator an operand is due, so another '/' would begin a regexp.
        d.js_ctx = JsCtx::Regexp;
      } else {
        // Reached if js_ctx was undecided on entry and just white space precedes the slash.
        // Guessing could mistake code for regexp text, so the template is rejected.
        return {Context::error("'/' could start a division or regexp: " + quote(s.substr(i), 32)), s.size()};
      }
      break;
  }
  return {d, i + 1};
}

// Strings, template literals and regexps of script.
Step t_js_delimited(const Context& c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == State::JSSqStr) {
    specials = "\\'";
  } else if (c.state == State::JSBqStr) {
    specials = "`\\";
  } else if (c.state == State::JSRegexp) {
    // A regexp also needs its brackets, because a '/' inside them does not close it: "/[/]/" is
    // one regexp.
    specials = "\\/[]";
  }
  bool in_charset = false;
  std::size_t k = 0;
  for (;;) {
    std::size_t i = find_any(s, specials, k);
    if (i == kNpos) break;
    switch (s[i]) {
      case '\\':
        // Steps over the escaped character, so that "\"" does not close the string.
        ++i;
        if (i == s.size()) {
          // A backslash at the very end would escape the first character of whatever the template
          // inserts next, so this is refused.
          return {Context::error("unfinished escape sequence in JS string: " + quote(s)), s.size()};
        }
        break;
      case '[': in_charset = true; break;
      case ']': in_charset = false; break;
      default:  // the closing delimiter, unless inside a regexp [charset]
        if (!in_charset) {
          Context d = c;
          d.state = State::JS;
          // A finished string or regexp is an operand, and a '/' behind it divides.
          d.js_ctx = JsCtx::DivOp;
          return {d, i + 1};
        }
        break;
    }
    k = i + 1;
  }
  // Context has no field that remembers an open charset. Scanning on in the next piece would take
  // a '/' inside it for the end of the regexp, hence the error.
  if (in_charset) {
    return {Context::error("unfinished JS regexp charset: " + quote(s)), s.size()};
  }
  return {c, s.size()};
}

Step t_block_cmt(const Context& c, std::string_view s) {
  std::size_t i = s.find("*/");
  if (i == kNpos) return {c, s.size()};
  // Copies the rest of the context, so js_ctx from before a script comment is available again
  // after it.
  Context d = c;
  d.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return {d, i + 2};
}

// Finds the first of `terms`, where "\xe2\x80\xa8" and "\xe2\x80\xa9" stand
// for U+2028 and U+2029.
std::size_t find_js_line_end(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n' || c == '\r') return i;
    // The two Unicode separators share their first two bytes. The bounds check comes first, so a
    // sequence cut off at the end of the text is not read past.
    if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      return i;
    }
  }
  return kNpos;
}

Step t_line_cmt(const Context& c, std::string_view s) {
  std::size_t i;
  Context d = c;
  if (c.state == State::JSLineCmt) {
    i = find_js_line_end(s);
    d.state = State::JS;
  } else {
    // Style sheets know the form feed as a line end, but not the two Unicode separators that end a
    // script line.
    i = find_any(s, "\n\f\r");
    d.state = State::CSS;
  }
  if (i == kNpos) return {c, s.size()};
  // The line terminator is not part of the comment.
  return {d, i};
}

bool ends_with_css_keyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  // Start of the possible keyword. At 0 nothing stands before it and the check of the preceding
  // rune is skipped.
  std::size_t i = b.size() - kw.size();
  if (i != 0) {
    // The rune before the keyword must not continue a name.
    std::size_t start = i - 1;
    // Walks back over UTF-8 continuation bytes to the start of the preceding rune, at most four
    // bytes in all.
    while (start > 0 && (static_cast<unsigned char>(b[start]) & 0xC0) == 0x80 && i - start < 4) {
      --start;
    }
    std::size_t len = 1;
    char32_t r = decode_rune(b.substr(0, i), start, len);
    // If the decoded rune does not end exactly at the keyword, the bytes before it are malformed
    // and are judged as kRuneError.
    if (start + len != i) r = kRuneError;
    // "myurl(" is a different function name and must not count as "url(", while a space or ':' in
    // front is fine.
    if (is_css_nmchar(r)) return false;
  }
  return iequals(b.substr(i), kw);
}

std::string_view trim_css_space(std::string_view s, bool left) noexcept {
  if (left) {
    while (!s.empty() && is_tag_space(s.front())) s.remove_prefix(1);
  } else {
    while (!s.empty() && is_tag_space(s.back())) s.remove_suffix(1);
  }
  return s;
}

Step t_css(const Context& c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = find_any(s, "(\"'/", k);
    if (i == kNpos) return {c, s.size()};
    Context d = c;
    switch (s[i]) {
      case '(': {
        // White space between "url" and '(' is ignored, so "url (" is recognised too.
        std::string_view before = trim_css_space(s.substr(0, i), false);
        if (ends_with_css_keyword(before, "url")) {
          // Index of the first non-space after the '('. For "url( 'a')" that is 9 - 4 = 5, the
          // opening quote, so scanning continues at 6.
          std::size_t j = s.size() - trim_css_space(s.substr(i + 1), true).size();
          if (j != s.size() && s[j] == '"') {
            d.state = State::CSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            d.state = State::CSSSqURL;
            ++j;
          } else {
            d.state = State::CSSURL;
          }
          return {d, j};
        }
        // A parenthesis of another function, such as "rgb(", does not change the state, and the
        // search goes on behind it.
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            d.state = State::CSSLineCmt;
            return {d, i + 2};
          }
          if (s[i + 1] == '*') {
            d.state = State::CSSBlockCmt;
            return {d, i + 2};
          }
        }
        // A single '/' is ordinary style text, as between font size and line height.
        break;
      case '"': d.state = State::CSSDqStr; return {d, i + 1};
      default:  // '\''
        d.state = State::CSSSqStr;
        return {d, i + 1};
    }
    k = i + 1;
  }
}

// Strings and url(...) of style sheets. All are scanned as URLs: quoted text in
// CSS is most often one, and treating a font name as a URL path is harmless.
Step t_css_str(const Context& c, std::string_view s) {
  std::string_view end_and_esc;
  switch (c.state) {
    case State::CSSDqStr:
    case State::CSSDqURL: end_and_esc = "\\\""; break;
    case State::CSSSqStr:
    case State::CSSSqURL: end_and_esc = "\\'"; break;
    default:  // unquoted url(...) ends at white space or ')'
      end_and_esc = "\\\t\n\f\r )";
      break;
  }
  Context d = c;
  std::size_t k = 0;
  for (;;) {
    std::size_t i = find_any(s, end_and_esc, k);
    if (i == kNpos) {
      // No end was found, so the string continues in the next piece. The decoded remainder still
      // updates the URL part.
      Step st = t_url(d, decode_css(s.substr(k)));
      return {st.c, s.size()};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        // As in script, a trailing backslash would swallow the first character of an inserted
        // value.
        return {Context::error("unfinished escape sequence in CSS string: " + quote(s)), s.size()};
      }
    } else {
      // Leaving the string or url(): what follows is style code again, and a
      // later url( starts a fresh URL.
      d.state = State::CSS;
      d.url_part = UrlPart::None;
      return {d, i + 1};
    }
    // Decodes up to and including the escaped character, so that it counts for the URL part: the
    // prefix of "a\?b" becomes "a?" and gives QueryOrFrag.
    d = t_url(d, decode_css(s.substr(0, i + 1))).c;
    k = i + 1;
  }
}

}  // namespace

// Characters that can continue a CSS name. Surrogates and the two code points after U+FFFD are
// left out.
bool is_css_nmchar(char32_t r) noexcept {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' ||
         (r >= 0x80 && r <= 0xd7ff) || (r >= 0xe000 && r <= 0xfffd) || (r >= 0x10000 && r <= 0x10ffff);
}

// Consumes a prefix of `s` and returns the context behind it. Callers must loop until the text is
// used up, and must accept a step of 0 bytes, as when a line comment stops at its line end.
Step transition(const Context& c, std::string_view s) {
  switch (c.state) {
    case State::Text: return t_text(c, s);
    case State::Tag: return t_tag(c, s);
    case State::AttrName: return t_attr_name(c, s);
    case State::AfterName: return t_after_name(c, s);
    case State::BeforeValue: return t_before_value(c, s);
    case State::HTMLCmt: return t_html_cmt(c, s);
    // Both kinds of value share the scanner, which records just the URL part and keeps the state
    // as it is.
    case State::URL:
    case State::Srcset: return t_url(c, s);
    case State::JS: return t_js(c, s);
    case State::JSDqStr:
    case State::JSSqStr:
    case State::JSBqStr:
    case State::JSRegexp: return t_js_delimited(c, s);
    case State::JSBlockCmt:
    case State::CSSBlockCmt: return t_block_cmt(c, s);
    case State::JSLineCmt:
    case State::CSSLineCmt: return t_line_cmt(c, s);
    case State::CSS: return t_css(c, s);
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL: return t_css_str(c, s);
    // Nothing inside these states changes the context, so the whole text is consumed at once.
    case State::RCDATA:
    case State::Attr:
    case State::Error:
    case State::Dead: break;
  }
  return {c, s.size()};
}

std::size_t index_tag_end(std::string_view s, std::string_view tag) noexcept {
  std::size_t from = 0;
  for (;;) {
    std::size_t i = s.find("</", from);
    if (i == kNpos) return kNpos;
    std::size_t j = i + 2;
    // The length check comes first, so a name cut off by the end of the text does not match.
    if (j + tag.size() <= s.size() && iequals(s.substr(j, tag.size()), tag)) {
      std::size_t k = j + tag.size();
      if (k < s.size()) {
        char x = s[k];
        // The name has to end here: "</scripts>" does not close a script element. If the text
        // stops right after the name, that is not accepted as an end tag either.
        if (x == '>' || x == ' ' || x == '\t' || x == '\n' || x == '\f' || x == '/') return i;
      }
      // Continues behind the compared name, which cannot contain another "</".
      from = k;
    } else {
      from = j;
    }
  }
}

namespace {

std::string_view special_tag_name(Element e) noexcept {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    case Element::None: break;
  }
  return {};
}

}  // namespace

// Returns the offset of the end tag with a plain HTML context, or the unchanged context with the
// full length if there is no such tag.
Step special_tag_end(const Context& c, std::string_view s) {
  if (c.element != Element::None) {
    std::size_t i = index_tag_end(s, special_tag_name(c.element));
    if (i != kNpos) return {Context{}, i};
  }
  return {c, s.size()};
}

Step context_after_text(const Context& c, std::string_view s) {
  if (c.delim == Delim::None) {
    Step end = special_tag_end(c, s);
    // n is 0 for empty text as well, and then the context comes back unchanged.
    if (end.n == 0) return end;  // at the end tag itself: plain HTML again
    // The scanner sees only what precedes the end tag, so "</script>" ends the element even within
    // a script string, as it does in browsers. The next call then starts at the tag itself.
    return transition(c, s.substr(0, end.n));
  }

  // Inside an attribute value.
  std::string_view ends = c.delim == Delim::DoubleQuote   ? std::string_view("\"")
                          : c.delim == Delim::SingleQuote ? std::string_view("'")
                                                          : std::string_view(" \t\n\f\r>");
  // The delimiter is searched in the raw text, before references are decoded. A &quot; in the
  // value therefore cannot end it.
  std::size_t i = find_any(s, ends);
  if (i == kNpos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    // Browsers disagree about where such a value ends, or it needs quoting
    // that the template did not give it.
    std::size_t j = s.substr(0, i).find_first_of("\"'<=`");
    // Looks only at the value itself, up to its end, so quotes of later attributes in the same
    // text do not matter.
    if (j != kNpos) {
      return {Context::error(quote(s.substr(j, 1)) + " in unquoted attr: " + quote(s.substr(0, i))), s.size()};
    }
  }
  if (i == s.size()) {
    // The value goes on past this text: scan its decoded form, so that
    // onclick="alert(&quot;x&quot;)" is seen as script with a string in it.
    std::string u = html_unescape(s);
    Context d = c;
    std::string_view rest = u;
    // The scanners may stop several times within one value, for instance at each quote of a
    // script, so they run until the decoded text is used up.
    while (!rest.empty()) {
      Step st = transition(d, rest);
      d = st.c;
      rest.remove_prefix(st.n);
    }
    // Reports the length of the raw text. The decoded form is usually shorter, and its offsets
    // mean nothing to the caller.
    return {d, s.size()};
  }
  // The value ends within this text, so the state inside it no longer matters and its last part is
  // not scanned. Only the element is kept, for the '>' still to come.
  Context d;
  d.state = State::Tag;
  d.element = c.element;
  // A script element whose type is not script holds plain text.
  if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
      !is_js_type(s.substr(0, i))) {
    // With no element, the '>' leads to plain text instead of script, as for type="text/template".
    d.element = Element::None;
  }
  // An unquoted value ends at white space or '>', which is left unread because t_tag has to handle
  // it.
  if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
  return {d, i};
}

bool is_js_type(std::string_view mime) {
  // Parameters do not count: "text/javascript; charset=utf-8" is compared as "text/javascript".
  std::size_t semi = mime.find(';');
  if (semi != kNpos) mime = mime.substr(0, semi);
  std::string m = to_lower(mime);
  // Trim Unicode white space at both ends.
  std::size_t b = 0, e = m.size();
  while (b < e) {
    std::size_t len = 1;
    char32_t r = decode_rune(m, b, len);
    if (!is_unicode_space(r)) break;
    b += len;
  }
  // Trims backwards rune by rune: first back to the lead byte, then a check that the rune ends
  // exactly at e. Broken UTF-8 stops the trimming.
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(m[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    char32_t r = decode_rune(m, start, len);
    if (start + len != e || !is_unicode_space(r)) break;
    e = start;
  }
  std::string_view t = std::string_view(m).substr(b, e - b);
  static constexpr std::string_view kTypes[] = {
      "application/ecmascript",
      "application/javascript",
      "application/json",
      "application/ld+json",
      "application/x-ecmascript",
      "application/x-javascript",
      "module",
      "text/ecmascript",
      "text/javascript",
      "text/javascript1.0",
      "text/javascript1.1",
      "text/javascript1.2",
      "text/javascript1.3",
      "text/javascript1.4",
      "text/javascript1.5",
      "text/jscript",
      "text/livescript",
      "text/x-ecmascript",
      "text/x-javascript",
  };
  // Needs an exact match with the lowercased, trimmed name; an unlisted type means the body is not
  // treated as script.
  return std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes);
}

std::string decode_css(std::string_view s) {
  // Without a backslash there is nothing to decode, and the text is copied as it is.
  if (s.find('\\') == kNpos) return std::string(s);
  std::string b;
  b.reserve(s.size());
  while (!s.empty()) {
    std::size_t i = s.find('\\');
    if (i == kNpos) i = s.size();
    b.append(s.substr(0, i));
    s.remove_prefix(i);
    // A lone backslash at the end has nothing to escape and is dropped.
    if (s.size() < 2) break;
    if (is_hex_digit(s[1])) {
      // \ and 1 to 6 hex digits, then one optional white space.
      std::size_t j = 2;
      while (j < s.size() && j < 7 && is_hex_digit(s[j])) ++j;
      char32_t r = 0;
      for (std::size_t k = 1; k < j; ++k) {
        char h = s[k];
        r = r * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (lower(h) - 'a' + 10));
      }
      // Six digits can exceed the Unicode range. The last one is then given back as text:
      // "\110000" becomes U+11000 followed by '0'. One division is enough, since 0xFFFFFF / 16 is
      // within range.
      if (r > 0x10FFFF) {
        r /= 16;
        --j;
      }
      append_rune(b, r);
      s.remove_prefix(j);
      // CR LF counts as one white space. Taking only the CR would leave a line feed in the result.
      if (s.size() >= 2 && s[0] == '\r' && s[1] == '\n') {
        s.remove_prefix(2);
      } else if (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\f' || s[0] == '\r')) {
        // This space only separates the digits from following text and is not output: "a\62 c"
        // decodes to "abc".
        s.remove_prefix(1);
      }
    } else {
      // "\\" is '\', "\"" is '"'.
      std::size_t len = 1;
      decode_rune(s, 1, len);
      b.append(s.substr(1, len));
      // Removes the backslash together with the whole escaped rune, so a multi-byte character is
      // not split.
      s.remove_prefix(1 + len);
    }
  }
  return b;
}

namespace {

// Characters that Windows-1252 puts at 0x80..0x9F, which numeric references in
// that range mean.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The longest named reference that may appear without its ';'.
constexpr std::size_t kLongestLegacyName = 6;

// Decodes the reference at s[0] == '&'; returns bytes consumed, 0 if none.
std::size_t unescape_one(std::string_view s, std::string& out) {
  if (s.size() < 2) return 0;
  if (s[1] == '#') {
    // "&#" needs at least two more characters, so a shorter text is left as it stands.
    if (s.size() <= 3) return 0;
    std::size_t i = 2;
    bool hex = false;
    if (s[i] == 'x' || s[i] == 'X') {
      hex = true;
      ++i;
    }
    uint32_t x = 0;
    bool big = false;
    while (i < s.size()) {
      char c = s[i];
      int v = -1;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (hex && is_hex_digit(c)) {
        v = lower(c) - 'a' + 10;
      }
      if (v < 0) break;
      x = x * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      // Remembers the excess, because x may wrap around with more digits. The limit is crossed
      // long before that: a value within range times 16 still fits in 32 bits.
      if (x > 0x10FFFF) big = true;
      ++i;
    }
    if (i < s.size() && s[i] == ';') ++i;
    // Two characters after "&#" are needed unless a ';' ends the reference:
    // "&#3" stays text, "&#x;" refers to nothing.
    if (i <= 3) return 0;
    char32_t r = x;
    // Zero, surrogates and values beyond Unicode have no character of their own and become
    // kRuneError.
    if (big || r == 0 || (r >= 0xD800 && r <= 0xDFFF)) {
      r = kRuneError;
    } else if (r >= 0x80 && r <= 0x9F) {
      // For example, "&#128;" selects entry 0 of the table and yields U+20AC.
      r = kWindows1252[r - 0x80];
    }
    append_rune(out, r);
    return i;
  }
  std::size_t i = 1;
  while (i < s.size() && is_alnum(s[i])) ++i;
  std::size_t name_end = i;
  if (i < s.size() && s[i] == ';') ++i;
  // Includes the ';' when there is one, since the lookup distinguishes "amp;" from the legacy form
  // "amp".
  std::string_view name = s.substr(1, i - 1);
  if (name.empty()) return 0;
  if (const char* text = html_entity(name)) {
    out += text;
    return i;
  }
  // A legacy reference without ';' may be followed by more letters ("&ampx").
  std::size_t max = std::min(name_end - 1, kLongestLegacyName);
  // Tries the longest prefix first. For "&ampx" it tests "ampx", then "amp", returns 4 and leaves
  // the 'x' as text.
  for (std::size_t j = max; j > 1; --j) {
    if (const char* text = html_entity(s.substr(1, j))) {
      out += text;
      return j + 1;
    }
  }
  return 0;
}

}  // namespace

std::string html_unescape(std::string_view s) {
  std::size_t amp = s.find('&');
  if (amp == kNpos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (amp != kNpos) {
    out.append(s.substr(0, amp));
    s.remove_prefix(amp);
    std::size_t n = unescape_one(s, out);
    if (n == 0) {
      // Not a reference, so the '&' itself is output. Moving on by one byte keeps the loop from
      // finding the same '&' again.
      out += '&';
      n = 1;
    }
    s.remove_prefix(n);
    // Searches only the remaining input, never the output, so decoding happens once: "&amp;lt;"
    // becomes "&lt;" and not "<".
    amp = s.find('&');
  }
  out.append(s);
  return out;
}

// Expects a lowercased name, as t_tag passes it, since every comparison below is case-sensitive.
// Exact table entries win over the guesses at the end: "srcdoc" stays HTML although it contains
// "src".
ContentType attr_type(std::string_view name) noexcept {
  struct Entry {
    std::string_view name;
    ContentType type;
  };
  using enum ContentType;
  // Sorted by name for binary search.
  static constexpr Entry kAttrs[] = {
      {"accept", Plain},       {"accept-charset", Unsafe},
      {"action", URL},         {"alt", Plain},
      {"archive", URL},        {"async", Unsafe},
      {"autocomplete", Plain}, {"autofocus", Plain},
      {"autoplay", Plain},     {"background", URL},
      {"border", Plain},       {"challenge", Unsafe},
      {"charset", Unsafe},     {"checked", Plain},
      {"cite", URL},           {"class", Plain},
      {"classid", URL},        {"codebase", URL},
      {"cols", Plain},         {"colspan", Plain},
      {"content", Unsafe},     {"contenteditable", Plain},
      {"contextmenu", Plain},  {"controls", Plain},
      {"coords", Plain},       {"crossorigin", Unsafe},
      {"data", URL},           {"datetime", Plain},
      {"default", Plain},      {"defer", Unsafe},
      {"dir", Plain},          {"dirname", Plain},
      {"disabled", Plain},     {"draggable", Plain},
      {"dropzone", Plain},     {"enctype", Unsafe},
      {"for", Plain},          {"form", Unsafe},
      {"formaction", URL},     {"formenctype", Unsafe},
      {"formmethod", Unsafe},  {"formnovalidate", Unsafe},
      {"formtarget", Plain},   {"headers", Plain},
      {"height", Plain},       {"hidden", Plain},
      {"high", Plain},         {"href", URL},
      {"hreflang", Plain},     {"http-equiv", Unsafe},
      {"icon", URL},           {"id", Plain},
      {"ismap", Plain},        {"keytype", Unsafe},
      {"kind", Plain},         {"label", Plain},
      {"lang", Plain},         {"language", Unsafe},
      {"list", Plain},         {"longdesc", URL},
      {"loop", Plain},         {"low", Plain},
      {"manifest", URL},       {"max", Plain},
      {"maxlength", Plain},    {"media", Plain},
      {"mediagroup", Plain},   {"method", Unsafe},
      {"min", Plain},          {"multiple", Plain},
      {"name", Plain},         {"novalidate", Unsafe},
      {"open", Plain},         {"optimum", Plain},
      {"pattern", Unsafe},     {"placeholder", Plain},
      {"poster", URL},         {"preload", Plain},
      {"profile", URL},        {"pubdate", Plain},
      {"radiogroup", Plain},   {"readonly", Plain},
      {"rel", Unsafe},         {"required", Plain},
      {"reversed", Plain},     {"rows", Plain},
      {"rowspan", Plain},      {"sandbox", Unsafe},
      {"scope", Plain},        {"scoped", Plain},
      {"seamless", Plain},     {"selected", Plain},
      {"shape", Plain},        {"size", Plain},
      {"sizes", Plain},        {"span", Plain},
      {"spellcheck", Plain},   {"src", URL},
      {"srcdoc", HTML},        {"srclang", Plain},
      {"srcset", Srcset},      {"start", Plain},
      {"step", Plain},         {"style", CSS},
      {"tabindex", Plain},     {"target", Plain},
      {"title", Plain},        {"type", Unsafe},
      {"usemap", URL},         {"value", Unsafe},
      {"width", Plain},        {"wrap", Plain},
      {"xmlns", URL},
  };
  if (name.starts_with("data-")) {
    // Custom data attributes are judged by the rest of their name.
    name.remove_prefix(5);
  } else if (std::size_t colon = name.find(':'); colon != kNpos) {
    // Namespace declarations such as "xmlns:svg" have a URL as their value, whatever prefix they
    // declare.
    if (name.substr(0, colon) == "xmlns") return URL;
    // svg:href and xlink:href are hrefs.
    name.remove_prefix(colon + 1);
  }
  // Finds the first entry not less than the name. An entry added out of order could be missed by
  // this search, and its attribute would then fall through to the guesses below.
  const Entry* it = std::lower_bound(std::begin(kAttrs), std::end(kAttrs), name,
                                     [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kAttrs) && it->name == name) return it->type;
  if (name.starts_with("on")) return JS;  // event handlers
  // Custom attributes that carry URLs usually say so in their name.
  if (name.find("src") != kNpos || name.find("uri") != kNpos || name.find("url") != kNpos) {
    return URL;
  }
  // Names that match no rule are taken as plain text, for example "data-x", which is looked up as
  // "x".
  return Plain;
}

}  // namespace tmpl
