// Escapers for script: values as JS literals, text inside strings and regexps.
#include <array>

#include "lib/tmpl/escape/escapers.h"
#include "lib/tmpl/escape/transition.h"
#include "lib/tmpl/format/json.h"
#include "lib/tmpl/format/print.h"

namespace tmpl {

namespace {

using Table = std::array<std::string_view, 128>;

constexpr std::string_view kControlEscapes[32] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\u0008", "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
};

constexpr Table make_table(bool backslash, bool regexp) {
  Table t{};
  for (int c = 0; c < 32; ++c) t[c] = kControlEscapes[c];
  // HTML specials as hex escapes, so that the output may also sit in an
  // HTML attribute without further escaping.
  t['"'] = "\\u0022";
  t['&'] = "\\u0026";
  t['\''] = "\\u0027";
  t['+'] = "\\u002b";
  t['/'] = "\\/";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['`'] = "\\u0060";
  if (backslash) t['\\'] = "\\\\";
  if (regexp) {
    t['`'] = {};
    t['$'] = "\\$";
    t['('] = "\\(";
    t[')'] = "\\)";
    t['*'] = "\\*";
    t['-'] = "\\-";
    t['.'] = "\\.";
    t['?'] = "\\?";
    t['['] = "\\[";
    t[']'] = "\\]";
    t['^'] = "\\^";
    t['{'] = "\\{";
    t['|'] = "\\|";
    t['}'] = "\\}";
  }
  return t;
}

constexpr Table kJsStr = make_table(true, false);
constexpr Table kJsStrNorm = make_table(false, false);
constexpr Table kJsRegexp = make_table(true, true);

// Replaces the ASCII bytes `table` lists and the line terminators U+2028 and
// U+2029; everything else is copied in runs.
void replace_js(std::string_view s, const Table& table, Sink& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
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
    if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      if (written < i) out.write(s.substr(written, i - written));
      out.write(s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      written = i + 3;
      i += 3;
      continue;
    }
    ++i;
  }
  if (written == 0) {
    out.write(s);
  } else if (written < s.size()) {
    out.write(s.substr(written));
  }
}

}  // namespace

void escape_js_str(std::string_view s, Kind k, Sink& out) {
  replace_js(s, k == Kind::JSStr ? kJsStrNorm : kJsStr, out);
}

void escape_js_regexp(std::string_view s, Kind, Sink& out) {
  if (s.empty()) {
    // An empty regexp body would make "//" a line comment.
    out.write("(?:)");
    return;
  }
  replace_js(s, kJsRegexp, out);
}

void escape_js_value(std::span<const Value> args, Sink& out) {
  std::string b;
  std::string err;
  if (args.size() == 1) {
    const Value& v = args[0];
    if (v.kind() == Kind::JS) {
      out.write(v.str());
      return;
    }
    if (v.kind() == Kind::JSStr) {
      out.write("\"");
      out.write(v.str());
      out.write("\"");
      return;
    }
    if (v.kind() == Kind::Int && has_string_form(v)) {
      // Durations, months and weekdays go into script as their text.
      std::string text;
      append_int_value(text, v);
      append_json_string(b, text);
    } else {
      err = append_json(b, v);
    }
  } else {
    append_json_string(b, sprint(args));
  }
  if (!err.empty()) {
    // A space before the comment, so that after a '/' it cannot become a line
    // comment.
    std::string msg = " /* ";
    for (std::size_t i = 0; i < err.size(); ++i) {
      if (err.compare(i, 2, "*/") == 0) {
        msg += "* /";
        ++i;
      } else {
        msg += err[i];
      }
    }
    msg += " */null ";
    out.write(msg);
    return;
  }
  if (b.empty()) return;
  // Keep identifiers and numbers from running into neighbouring keywords:
  // "x in{{.}}" must not become "x in42".
  bool pad =
      is_js_ident_part(static_cast<unsigned char>(b.front())) || is_js_ident_part(static_cast<unsigned char>(b.back()));
  if (pad) out.write(" ");
  out.write(b);
  if (pad) out.write(" ");
}

}  // namespace tmpl
