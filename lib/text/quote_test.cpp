#include "lib/text/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace text {
namespace {

using namespace std::string_view_literals;

TEST(Quoted, EscapesWhatWouldBreakTheMessage) {
  struct Case {
    std::string_view in;
    const char* keep_utf8;
    const char* escape_bytes;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"plain text 123", R"("plain text 123")", R"("plain text 123")"},
      {R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x1f\x7f"sv, R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")"},
      // Well-formed UTF-8 (two, three and four bytes) stays unless the
      // result must be ASCII.
      {"\xc5\xbe\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc5\xbe\xe2\x82\xac\xf0\x9f\x98\x80\"",
       R"("\xc5\xbe\xe2\x82\xac\xf0\x9f\x98\x80")"},
      // Stray continuation bytes, a truncated sequence, an overlong form, a
      // surrogate and a code point past U+10FFFF are bytes, never text.
      {"\x80", R"("\x80")", R"("\x80")"},
      {"\xc5", R"("\xc5")", R"("\xc5")"},
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.in), c.keep_utf8) << c.in;
    EXPECT_EQ(quoted(c.in, NonAscii::EscapeBytes), c.escape_bytes) << c.in;
  }
}

}  // namespace
}  // namespace text
