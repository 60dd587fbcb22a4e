// Escapers for URLs: the scheme filter, the normalizer (path), the escaper
// (query and fragment) and srcset.
#include <array>

#include "lib/tmpl/escape/escapers.h"
#include "lib/tmpl/escape/transition.h"

namespace tmpl {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Byte classes for URL processing.
constexpr uint8_t kEncode = 0;      // always percent-encoded
constexpr uint8_t kUnreserved = 1;  // never encoded: letters, digits, - . _ ~
constexpr uint8_t kReserved = 2;    // kept when normalizing, encoded when escaping
constexpr uint8_t kPercent = 3;     // kept when normalizing if it starts a valid escape

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kUnreserved;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUnreserved;
  for (int c = '0'; c <= '9'; ++c) t[c] = kUnreserved;
  for (char c : std::string_view("-._~")) t[static_cast<unsigned char>(c)] = kUnreserved;
  // RFC 3986 reserved characters, except the single quote and parentheses,
  // which are encoded so the URL may sit in a quoted attribute or url(...).
  for (char c : std::string_view("!#$&*+,/:;=?@[]")) t[static_cast<unsigned char>(c)] = kReserved;
  t['%'] = kPercent;
  return t;
}

constexpr auto kClass = make_classes();

// What to do with each byte, per mode: copy it, percent-encode it, keep a
// '%' that starts a valid escape, or escape it for an HTML attribute.
constexpr uint8_t kCopy = 0, kPct = 1, kCheckPct = 2, kAmp = 3, kPlus = 4;

constexpr std::array<uint8_t, 256> make_actions(bool norm, bool attr) {
  std::array<uint8_t, 256> a{};
  for (int c = 0; c < 256; ++c) {
    switch (kClass[c]) {
      case kUnreserved: a[c] = kCopy; break;
      case kReserved: a[c] = norm ? kCopy : kPct; break;
      case kPercent: a[c] = norm ? kCheckPct : kPct; break;
      default: a[c] = kPct; break;
    }
  }
  if (attr && norm) {
    a['&'] = kAmp;
    a['+'] = kPlus;
  }
  return a;
}

constexpr std::array<uint8_t, 256> kActions[2][2] = {
    {make_actions(false, false), make_actions(false, true)},
    {make_actions(true, false), make_actions(true, true)},
};

// Percent-encodes `s` into `out`; `attr` also escapes & and + for an HTML
// attribute (the only bytes a normalized URL can hold that need it).
template <class Out>
void process_url(std::string_view s, bool norm, bool attr, Out& out) {
  const auto& act = kActions[norm][attr];
  const std::size_t n = s.size();
  std::size_t written = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::string_view repl;
    char pct[3];
    switch (act[c]) {
      case kCopy: continue;
      case kCheckPct:
        if (i + 2 < n && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) continue;
        [[fallthrough]];
      case kPct:
        pct[0] = '%';
        pct[1] = kHex[c >> 4];
        pct[2] = kHex[c & 0xF];
        repl = std::string_view(pct, 3);
        break;
      case kAmp: repl = "&amp;"; break;
      default: repl = "&#43;"; break;
    }
    if (written < i) out.write(s.substr(written, i - written));
    out.write(repl);
    written = i + 1;
  }
  if (written == 0) {
    out.write(s);
  } else if (written < n) {
    out.write(s.substr(written));
  }
}

struct StringOut {
  std::string& s;
  void write(std::string_view b) { s.append(b); }
};

bool is_html_space(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One image candidate of a srcset: its URL filtered and normalized, its
// descriptor kept if it is plain (digits, letters, spaces), else the marker.
void filter_srcset_element(std::string_view s, std::size_t left, std::size_t right, Sink& out) {
  std::size_t start = left;
  while (start < right && is_html_space(s[start])) ++start;
  std::size_t end = right;
  for (std::size_t i = start; i < right; ++i) {
    if (is_html_space(s[i])) {
      end = i;
      break;
    }
  }
  std::string_view url = s.substr(start, end - start);
  if (is_safe_url(url)) {
    bool metadata_ok = true;
    for (std::size_t i = end; i < right; ++i) {
      if (!is_html_space(s[i]) && !is_ascii_alnum(s[i])) {
        metadata_ok = false;
        break;
      }
    }
    if (metadata_ok) {
      out.write(s.substr(left, start - left));
      process_url(url, true, false, out);
      out.write(s.substr(end, right - end));
      return;
    }
  }
  out.write("#");
  out.write(kFilterFailsafe);
}

}  // namespace

bool is_safe_url(std::string_view url) noexcept {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = url.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;  // a path with a colon in it
  auto is = [&](std::string_view want) {
    if (scheme.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != want[i]) return false;
    }
    return true;
  };
  return is("http") || is("https") || is("mailto");
}

void filter_url(std::string_view s, Kind k, Sink& out) {
  if (k != Kind::URL && !is_safe_url(s)) {
    out.write("#");
    out.write(kFilterFailsafe);
    return;
  }
  out.write(s);
}

void normalize_url(std::string_view s, Kind, Sink& out) { process_url(s, true, false, out); }

void escape_url(std::string_view s, Kind k, Sink& out) {
  // A trusted URL is only normalized: its reserved characters mean what they say.
  process_url(s, k == Kind::URL, false, out);
}

void escape_srcset(std::string_view s, Kind k, Sink& out) {
  if (k == Kind::Srcset) {
    out.write(s);
    return;
  }
  if (k == Kind::URL) {
    // Normalizing removes the white space that would separate a descriptor;
    // commas would separate candidates.
    std::string n;
    StringOut so{n};
    process_url(s, true, false, so);
    std::size_t written = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
      if (n[i] != ',') continue;
      out.write(std::string_view(n).substr(written, i - written));
      out.write("%2c");
      written = i + 1;
    }
    out.write(std::string_view(n).substr(written));
    return;
  }
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      filter_srcset_element(s, written, i, out);
      out.write(",");
      written = i + 1;
    }
  }
  filter_srcset_element(s, written, s.size(), out);
}

// The URL-then-attribute chains in one pass (see fused_escaper_fn).
void url_filter_normalize_attr(std::string_view s, Kind k, Sink& out) {
  if (k != Kind::URL && !is_safe_url(s)) {
    out.write("#");
    out.write(kFilterFailsafe);
    return;
  }
  process_url(s, true, true, out);
}

void url_normalize_attr(std::string_view s, Kind, Sink& out) { process_url(s, true, true, out); }

}  // namespace tmpl
