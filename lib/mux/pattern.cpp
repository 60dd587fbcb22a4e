/*
 * Turns a route's text into a list of segments, each a literal, a free variable or a variable with
 * a regexp, and matches paths against that list one segment at a time. parse does all the checking
 * and compiles each regexp once, so match only compares. Names are stored in the order of their
 * segments, and match relies on this when it pairs them with values.
 */
#include "lib/mux/pattern.h"

#include <re2/re2.h>

#include <algorithm>

namespace mux {
namespace {

std::unexpected<Error> malformed(std::string_view text, std::string_view why) {
  std::string m = "mux: malformed route pattern \"";
  m.append(text);
  m.append("\": ");
  m.append(why);
  return std::unexpected(Error{std::move(m)});
}

// Splits `text` (after its leading "/") at slashes outside braces. Fails on
// braces that do not balance.
bool split_segments(std::string_view text, std::vector<std::string_view>* out) {
  // Slashes inside braces belong to a regexp: "/{p:a/b}/x" splits into "{p:a/b}" and "x". Every
  // brace counts, even one escaped within a regexp, so "{p:\{}" is refused as unbalanced.
  int depth = 0;
  size_t start = 1;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth < 0) return false;
    } else if (c == '/' && depth == 0) {
      out->push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) return false;
  // The last segment may be empty: "/a/" gives "a" and "", and the empty literal then matches only
  // a path with the trailing slash.
  out->push_back(text.substr(start));
  return true;
}

// Calls f(segment) for each segment of a path that starts with "/"; stops
// and returns false as soon as f does.
template <class F>
bool for_each_segment(std::string_view path, F&& f) {
  size_t i = 1;
  for (;;) {
    const size_t j = path.find('/', i);
    if (j == std::string_view::npos) return f(path.substr(i));
    if (!f(path.substr(i, j - i))) return false;
    i = j + 1;
  }
}

}  // namespace

std::expected<Pattern, Error> Pattern::parse(std::string_view text) {
  if (text.empty() || text.front() != '/') return malformed(text, "it must start with \"/\"");
  std::vector<std::string_view> parts;
  if (!split_segments(text, &parts)) return malformed(text, "unbalanced braces");

  Pattern p;
  p.text_ = std::string(text);
  for (const std::string_view part : parts) {
    Segment s;
    const size_t brace = part.find_first_of("{}");
    if (brace == std::string_view::npos) {
      s.kind = Kind::Literal;
      s.literal = std::string(part);
      p.segments_.push_back(std::move(s));
      continue;
    }
    // split_segments balanced the braces, so a segment that opens with "{"
    // and ends with "}" is one variable only if no brace closes earlier at
    // depth zero.
    bool whole = part.front() == '{' && part.back() == '}';
    // Stops short of the last character, whose brace is the one that should close the variable. In
    // "{a}{b}" the depth is back at zero after "{a}", so the segment is not whole.
    for (size_t i = 0, depth = 0; whole && i + 1 < part.size(); ++i) {
      if (part[i] == '{') ++depth;
      if (part[i] == '}' && --depth == 0) whole = false;
    }
    if (!whole) return malformed(text, "a variable must fill a whole path segment");

    const std::string_view inner = part.substr(1, part.size() - 2);
    // Only the first colon separates name and regexp; later ones are part of the regexp.
    const size_t colon = inner.find(':');
    const std::string_view name = inner.substr(0, colon);
    if (name.empty()) return malformed(text, "a variable has no name");
    // Catches text such as "{a{b}}", which is balanced and whole but would name the variable
    // "a{b}".
    if (name.find_first_of("{}") != std::string_view::npos) {
      return malformed(text, "a variable name holds a brace");
    }
    for (const std::string& seen : p.names_) {
      if (seen == name) return malformed(text, "variable \"" + std::string(name) + "\" appears twice");
    }
    if (colon == std::string_view::npos) {
      s.kind = Kind::Any;
    } else {
      const std::string_view expr = inner.substr(colon + 1);
      if (expr.empty()) return malformed(text, "variable \"" + std::string(name) + "\" has an empty regexp");
      RE2::Options options;
      // The fault is returned to the caller in the Error, so RE2 need not log it as well.
      options.set_log_errors(false);
      auto re = std::make_shared<const RE2>(re2::StringPiece(expr.data(), expr.size()), options);
      if (!re->ok()) {
        return malformed(text, "regexp of variable \"" + std::string(name) + "\": " + re->error());
      }
      s.kind = Kind::Regexp;
      s.re = std::move(re);
    }
    p.names_.emplace_back(name);
    p.segments_.push_back(std::move(s));
  }
  return p;
}

bool Pattern::segment_matches(const Segment& s, std::string_view value) const noexcept {
  switch (s.kind) {
    case Kind::Literal: return value == s.literal;
    case Kind::Any: return !value.empty();
    // The regexp must cover the whole segment, so [0-9]+ refuses "12a" without any anchors. Unlike
    // Any, a regexp that accepts the empty string also accepts an empty segment.
    case Kind::Regexp: return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), *s.re);
  }
  return false;
}

bool Pattern::match(std::string_view path, std::vector<std::pair<std::string, std::string>>* vars) const {
  if (segments_.empty() || path.empty() || path.front() != '/') return false;
  // A path of the wrong shape fails before any regexp runs.
  if (static_cast<size_t>(std::count(path.begin(), path.end(), '/')) != segments_.size()) return false;
  // Counting slashes counts segments, since the path starts with one. A variable therefore never
  // receives a slash, and a pattern whose regexp needs one cannot match.
  size_t index = 0;
  const bool ok = for_each_segment(path, [&](std::string_view value) {
    if (index == segments_.size()) return false;
    return segment_matches(segments_[index++], value);
  });
  if (!ok || index != segments_.size()) return false;
  if (vars == nullptr) return true;

  // Second pass only on success, so that failed attempts allocate nothing.
  vars->clear();
  vars->reserve(names_.size());
  index = 0;
  for_each_segment(path, [&](std::string_view value) {
    if (segments_[index++].kind != Kind::Literal) {
      // The number of variables stored so far is the index of the next name. For "/{y}/x/{d}" the
      // literal "x" adds nothing, so the third segment takes names_[1], "d".
      vars->emplace_back(names_[vars->size()], std::string(value));
    }
    return true;
  });
  return true;
}

}  // namespace mux
