// A route pattern such as "/dan/{date}" or "/{id:[0-9]+}/{slug}", matched
// against a whole request path.
//
// Syntax: the pattern starts with "/" and is split into segments at "/".
// A segment is either literal text, compared byte for byte, or exactly one
// variable filling the whole segment:
//   {name}          one or more bytes (a segment never holds "/");
//   {name:regexp}   a segment the RE2 regexp matches in full (it may be empty
//                   if the regexp allows that). Braces may nest inside the
//                   regexp, as in {y:[0-9]{4}}.
// A variable therefore never spans or contains a "/", whatever its regexp
// says. The regexp works on UTF-8 text: a segment byte that is not part of
// valid UTF-8 is matched by no character class. Variable names are
// non-empty, unique within the pattern, and hold no ":" or braces.
//
// A Pattern is immutable once parsed; copies share the compiled regexps, and
// match() may be called from any number of threads at once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/mux/error.h"

namespace re2 {
class RE2;
}

namespace mux {

class Pattern {
 public:
  // Parses `text`. Regexps are compiled here, once, so that a malformed one
  // fails at start-up; the error names the pattern and what is wrong.
  static std::expected<Pattern, Error> parse(std::string_view text);

  // Whether the whole of `path` matches. On a match, when `vars` is given,
  // it is replaced by the variables (name, value) in pattern order; on no
  // match it is left unchanged.
  bool match(std::string_view path, std::vector<std::pair<std::string, std::string>>* vars = nullptr) const;

  const std::string& text() const noexcept { return text_; }
  // The variable names in pattern order.
  const std::vector<std::string>& names() const noexcept { return names_; }

 private:
  enum class Kind { Literal, Any, Regexp };
  struct Segment {
    Kind kind = Kind::Literal;
    std::string literal;                 // Literal
    std::shared_ptr<const re2::RE2> re;  // Regexp
  };

  bool segment_matches(const Segment& s, std::string_view value) const noexcept;

  std::string text_;
  std::vector<Segment> segments_;
  std::vector<std::string> names_;
};

}  // namespace mux
