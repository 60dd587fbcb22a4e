/*
 * Runs Pattern::parse over malformed and valid patterns, then checks match() on whole paths,
 * including what it does to the caller's variable list. One table lists patterns that must be
 * refused with a message quoting them. The other pairs a pattern and a path with the expected
 * verdict and captures, and each row is matched both with and without a variable list.
 */
#include "lib/mux/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mux {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

Pattern must_parse(const std::string& text) {
  auto p = Pattern::parse(text);
  // The streamed text is evaluated only when the check fails, so error() is never asked of a
  // parsed pattern. A fatal ASSERT cannot be used here because the function returns a value; the
  // empty Pattern below lets the caller carry on.
  EXPECT_TRUE(p) << text << ": " << p.error().message;
  return p ? std::move(*p) : Pattern();
}

TEST(Pattern, MalformedPatternsAreRejected) {
  const char* bad[] = {
      "",         "dan/{date}",      "/{",    "/}",        "/{a}}",  "/{a}{b}",  "/x{a}", "/{a}x", "/{}", "/{:[0-9]+}",
      "/{a}/{a}", "/{a}/{a:[0-9]+}", "/{a:}", "/{a:[0-9}", "/{a:(}", "/{a:x{2}",
  };
  for (const char* text : bad) {
    const auto p = Pattern::parse(text);
    ASSERT_FALSE(p) << text;
    EXPECT_NE(p.error().message.find(text), std::string::npos) << p.error().message;
  }
}

TEST(Pattern, MatchesWholePathSegmentBySegment) {
  struct Case {
    std::string pattern, path;
    bool match;
    Vars vars;
  } cases[] = {
      {"/", "/", true, {}},
      {"/", "/x", false, {}},
      {"/", "", false, {}},
      {"/dan/{date}", "/dan/2022-03-14", true, {{"date", "2022-03-14"}}},
      {"/dan/{date}", "/dan/2022-03-14/", false, {}},
      {"/dan/{date}", "/dan/", false, {}},
      {"/dan/{date}", "/dan", false, {}},
      {"/dan/{date}", "/dani/x", false, {}},
      {"/dan/{date}", "/dan/a/b", false, {}},
      {"/dan/{date}", "/dan/\xff\n ", true, {{"date", "\xff\n "}}},
      {"/{id:[0-9]+}/{slug}", "/007/x", true, {{"id", "007"}, {"slug", "x"}}},
      {"/{id:[0-9]+}/{slug}", "/12abc/x", false, {}},
      {"/{id:[0-9]+}/{slug}", "/12/", false, {}},
      {"/{id:[0-9]+}/{slug}", "/12", false, {}},
      {"/{id:[0-9]+}/{slug}", "/12/a/b", false, {}},  // a decoded %2F in the slug
      {"/{id:[0-9]+}/{slug}", "//x", false, {}},
      // The regexp must match the whole segment, alternation included.
      {"/{x:a|b}", "/ab", false, {}},
      {"/{x:a|b}", "/b", true, {{"x", "b"}}},
      {"/{y:[0-9]{4}}/{m}", "/2022/03", true, {{"y", "2022"}, {"m", "03"}}},
      {"/{y:[0-9]{4}}/{m}", "/20222/03", false, {}},
      // A variable never reaches across a slash, whatever its regexp allows.
      {"/{rest:.*}", "/a/b", false, {}},
      {"/{rest:[^x]+}", "/a/b", false, {}},
      // A regexp that accepts the empty string accepts an empty segment.
      {"/{a}/{b:[a-z]*}", "/12/", true, {{"a", "12"}, {"b", ""}}},
      {"/{a}/lit/{b}", "/1/lit/2", true, {{"a", "1"}, {"b", "2"}}},
      {"/{a}/lit/{b}", "/1/LIT/2", false, {}},
      {"/{é:é+}", "/\xc3\xa9\xc3\xa9", true, {{"é", "éé"}}},
  };
  for (const Case& c : cases) {
    const Pattern p = must_parse(c.pattern);
    // Seeded with a pair that no row expects, so appending to the list instead of replacing it
    // shows up. It also catches early writes: "/12/" satisfies {id:[0-9]+} before the empty slug
    // fails, and "id" must not be left behind.
    Vars vars = {{"stale", "value"}};
    const bool got = p.match(c.path, &vars);
    EXPECT_EQ(got, c.match) << c.pattern << " vs " << c.path;
    // The verdict must not depend on whether captures are wanted; Router::needs_worker matches in
    // this form.
    EXPECT_EQ(p.match(c.path), c.match) << c.pattern << " vs " << c.path;
    if (c.match) {
      EXPECT_EQ(vars, c.vars) << c.pattern << " vs " << c.path;
    } else {
      EXPECT_EQ(vars, (Vars{{"stale", "value"}})) << "no match must leave vars alone";
    }
  }
}

}  // namespace
}  // namespace mux
