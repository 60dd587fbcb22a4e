/*
 * Reads JSON text into a tree of tmpl values and puts model records in place of its top-level
 * articles. Lone surrogate escapes are rewritten first; then Boost.JSON's basic_parser calls
 * Builder's handlers, which keep a stack of open containers and hand each finished value to its
 * parent. parse_page_data takes the root from the handler and has to_article check the records,
 * with parse_rfc3339 reading their times. The first error ends the work and comes back as text.
 */
#include "tools/page_data.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <charconv>
#include <chrono>
#include <cmath>

#include "internal/server/article_value.h"
#include "lib/tmpl/unicode/utf8.h"

namespace tools {

namespace {

namespace json = boost::json;

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD, one for each such byte.
std::string well_formed(std::string s) {
  if (tmpl::valid_utf8(s)) return s;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t r = tmpl::decode_rune(s, i, len);
    // A bad byte decodes as kRuneError with length 1. A genuine U+FFFD in the text gives the same
    // rune but takes three bytes, so it is copied as it stands.
    if (r == tmpl::kRuneError && len == 1)
      tmpl::append_rune(out, tmpl::kRuneError);
    else
      out.append(s, i, len);
    i += len;
  }
  return out;
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i], or -1.
int escaped_unit(std::string_view s, std::size_t i) noexcept {
  // The length is tested before any read, so i may lie past the end, as it can when the caller
  // asks for the escape after this one.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int u = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int d = hex_digit(s[k]);
    if (d < 0) return -1;
    u = u * 16 + d;
  }
  return u;
}

// JSON text in which every "\uXXXX" escape of a surrogate that is not half
// of a well-formed pair reads "\ufffd": such text is read as U+FFFD rather
// than refused. Anything else, including what the parser will refuse, is
// left as it was; text without any surrogate escape is returned unchanged.
std::string_view without_lone_surrogates(std::string_view text, std::string& buf) {
  // Quotes switch this on and off. An escaped quote never gets that far, because the character
  // after a backslash is skipped below.
  bool in_string = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    int u = escaped_unit(text, i);
    if (u < 0xD800 || u > 0xDFFF) {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    if (u <= 0xDBFF) {
      int low = escaped_unit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a pair: both escapes stay
        continue;
      }
    }
    // copied is the first input byte not yet in buf, so this flushes the untouched run before the
    // escape. Moving i by 5, plus the loop's own step, passes the six characters of the escape.
    buf.append(text, copied, i - copied);
    buf += "\\ufffd";
    copied = i + 6;
    i += 5;
  }
  // Any replacement sets copied to at least 6, so 0 means none was made. Otherwise the result
  // points into buf, which must arrive empty and outlive the returned view.
  if (copied == 0) return text;
  buf.append(text, copied);
  return buf;
}

// Builds tmpl values straight from parser events, keeping the text of each
// number so that floats are converted exactly.
struct Builder {
  // basic_parser requires its handler to declare these four limits; the largest size_t amounts to
  // no limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // An array or object still being read. is_object tells whether map or list is in use, and key
  // holds the member name that waits for its value.
  struct Frame {
    bool is_object;
    tmpl::Map map;
    tmpl::List list;
    std::string key;
  };
  std::vector<Frame> stack;
  tmpl::Value root;
  // These three gather a token that the parser delivers in parts. Each must be empty again before
  // the next token, hence the clear() calls even after a move, which leaves a string's content
  // unspecified.
  std::string str;
  std::string key;
  std::string num;

  // Attaches a finished value to the innermost open container, or makes it the root when none is
  // open. A repeated key keeps its last value: {"a":1,"a":2} gives 2.
  void put(tmpl::Value v) {
    if (stack.empty()) {
      root = std::move(v);
      return;
    }
    Frame& f = stack.back();
    if (f.is_object)
      f.map.insert_or_assign(std::move(f.key), std::move(v));
    else
      f.list.push_back(std::move(v));
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    stack.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    // The list is moved out before pop_back destroys its frame; only then is the parent on top of
    // the stack for put to find.
    tmpl::List l = std::move(stack.back().list);
    stack.pop_back();
    put(tmpl::Value::list(std::move(l)));
    return true;
  }
  bool on_object_begin(json::error_code&) {
    stack.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    tmpl::Map m = std::move(stack.back().map);
    stack.pop_back();
    put(tmpl::Value::map(std::move(m)));
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    str.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    str.append(s.data(), s.size());
    // Checked only once all parts are joined, because a multi-byte sequence may be split between
    // two parts.
    put(tmpl::Value::string(well_formed(std::move(str))));
    str.clear();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    // The name goes into the frame, not just the shared buffer, because the value may itself be an
    // object whose keys pass through that buffer before this member is stored.
    stack.back().key = well_formed(std::move(key));
    key.clear();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    num.append(s.data(), s.size());
    return true;
  }
  bool number(json::string_view s, json::error_code& ec) {
    num.append(s.data(), s.size());
    // Decided by spelling, not by value: 100 is an integer, while 1e2 and 100.0 are floats. An
    // integer too large for int64, such as 9223372036854775808, fails the first conversion and
    // goes on as a float.
    bool integral = num.find_first_of(".eE") == std::string::npos;
    const char* b = num.data();
    const char* e = num.data() + num.size();
    if (integral) {
      int64_t i;
      auto r = std::from_chars(b, e, i);
      if (r.ec == std::errc() && r.ptr == e) {
        put(tmpl::Value::integer(i, tmpl::IntType::Int64));
        num.clear();
        return true;
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    // A number outside the range of double, such as 1e400, stops the parser with an error instead
    // of becoming infinity.
    if (r.ec != std::errc() || r.ptr != e || std::isinf(d)) {
      ec = json::make_error_code(json::error::exponent_overflow);
      return false;
    }
    put(tmpl::Value::floating(d));
    num.clear();
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, json::error_code&) {
    put(tmpl::Value::boolean(b));
    return true;
  }
  bool on_null(json::error_code&) {
    put(tmpl::Value::nil());
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Clears ok on failure but never sets it, so a caller can chain several calls and test once. The
// result means nothing when ok is false.
int digits(std::string_view s, std::size_t at, std::size_t n, bool& ok) {
  int v = 0;
  if (at + n > s.size()) {
    ok = false;
    return 0;
  }
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::expected<model::DisplayArticle, std::string> to_article(const tmpl::Value& v, std::string_view where) {
  if (v.kind() != tmpl::Kind::Map) return std::unexpected(std::string(where) + ": not an object");
  model::DisplayArticle a;
  // Fields that are absent keep the defaults of DisplayArticle, so {} is a valid record. Kinds
  // must match exactly: null or 1.0 is refused for ID.
  for (const auto& [k, f] : v.map_entries()) {
    auto need_int = [&](int64_t& out) -> bool {
      if (f.kind() != tmpl::Kind::Int) return false;
      out = f.as_int();
      return true;
    };
    auto need_text = [&](std::pmr::string& out) -> bool {
      if (f.kind() != tmpl::Kind::String) return false;
      out.assign(f.str());
      return true;
    };
    bool ok = true;
    if (k == "ID")
      ok = need_int(a.ID);
    else if (k == "Title")
      ok = need_text(a.Title);
    else if (k == "Content")
      ok = need_text(a.Content);
    else if (k == "Slug")
      ok = need_text(a.Slug);
    else if (k == "OriginalUrl")
      ok = need_text(a.OriginalUrl);
    else if (k == "SourceId")
      ok = need_int(a.SourceId);
    else if (k == "FormatedCreatedAt")
      ok = need_text(a.FormatedCreatedAt);
    else if (k == "SourceName")
      ok = need_text(a.SourceName);
    else if (k == "CreatedAt")
      ok = f.kind() == tmpl::Kind::String && parse_rfc3339(f.str(), a.CreatedAt);
    else
      return std::unexpected(std::string(where) + ": unknown field " + k);
    if (!ok) return std::unexpected(std::string(where) + ": bad value for " + k);
  }
  return a;
}

}  // namespace

bool parse_rfc3339(std::string_view s, model::Time& out) {
  bool ok = true;
  int year = digits(s, 0, 4, ok), month = digits(s, 5, 2, ok), day = digits(s, 8, 2, ok);
  int hour = digits(s, 11, 2, ok), minute = digits(s, 14, 2, ok), second = digits(s, 17, 2, ok);
  // ok must come first: it proves that 19 characters exist, so the separators can be indexed. The
  // twentieth is the least a zone needs.
  if (!ok || s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return false;
  std::size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    // The weight of the first fraction digit in nanoseconds: ".5" gives 500000000 and ".05" gives
    // 50000000. A tenth digit is refused rather than rounded.
    int scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start >= 9) return false;
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return false;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The sign is kept apart from the hours because "-00" would lose it: "-00:30" gives -1800
    // seconds.
    int sign = s[i] == '-' ? -1 : 1;
    int oh = digits(s, i + 1, 2, ok), om = digits(s, i + 4, 2, ok);
    if (!ok || i + 3 >= s.size() || s[i + 3] != ':' || oh > 23 || om > 59) return false;
    offset = sign * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects days the calendar lacks, such as 30 February. Second 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return false;
  sys_seconds local = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  // Subtracting the offset gives UTC: 08:05:09+01:00 is stored as 07:05:09 with an offset of 3600.
  // out is first written here, so a failed parse leaves it untouched.
  out.seconds = local - seconds{offset};
  out.nanos = nanos;
  out.offset_seconds = offset;
  out.zone.clear();
  out.set = true;
  return true;
}

PageData::PageData() : value_(tmpl::Value::map(tmpl::Map{})) {}

std::expected<PageData, std::string> parse_page_data(std::string_view text) {
  // Text that is not well-formed (invalid UTF-8, a surrogate escape without
  // its other half) reads as U+FFFD instead of refusing the page data.
  json::parse_options options;
  // Lets invalid bytes through to Builder, where well_formed replaces them; the parser would
  // otherwise stop at them.
  options.allow_invalid_utf8 = true;
  json::basic_parser<Builder> p{options};
  // Declared out here because text may point into it until parsing ends.
  std::string fixed;
  text = without_lone_surrogates(text, fixed);
  json::error_code ec;
  // false says that no more input follows, so a truncated document is an error. Input left over
  // after a complete value is reported as extra_data.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::make_error_code(json::error::extra_data);
  if (ec) return std::unexpected("page data: " + ec.message());
  tmpl::Value root = std::move(p.handler().root);
  if (root.kind() != tmpl::Kind::Map) return std::unexpected(std::string("page data: not a JSON object"));

  PageData data;
  tmpl::Map top = root.map_entries();
  if (auto it = top.find("articles"); it != top.end() && it->second.kind() == tmpl::Kind::List) {
    auto list = std::make_unique<std::vector<model::DisplayArticle>>();
    for (const auto& item : it->second.list_items()) {
      auto a = to_article(item, "articles");
      if (!a) return std::unexpected("page data: " + a.error());
      list->push_back(std::move(*a));
    }
    // Built only after the loop, which reads the items this assignment replaces and may move
    // records as the vector grows. Moving the unique_ptr afterwards leaves the vector at its
    // address.
    it->second = server::article_list_value(*list);
    data.articles_ = std::move(list);
  }
  // An "article" of another kind, such as null, stays an ordinary value and is no error.
  if (auto it = top.find("article"); it != top.end() && it->second.kind() == tmpl::Kind::Map) {
    auto a = to_article(it->second, "article");
    if (!a) return std::unexpected("page data: " + a.error());
    data.article_ = std::make_unique<model::DisplayArticle>(std::move(*a));
    it->second = server::article_value(*data.article_);
  }
  data.value_ = tmpl::Value::map(std::move(top));
  return data;
}

}  // namespace tools
