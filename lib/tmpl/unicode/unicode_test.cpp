// Unicode 13.0.0 classes as the engine shows them: which code points js,
// %q, %+q and %#U write as themselves, and which may stand in identifiers.
// The cases sit on the edges: other white space, format characters, marks,
// numbers that are not decimal digits, symbols, private use, and code
// points that later Unicode versions assigned (unassigned here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/tmpl/tmpl.h"
#include "lib/tmpl/unicode/unicode_tables.h"
#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {
namespace {

struct Case {
  char32_t cp;
  const char* printed;     // {{js .s}}|{{printf "%q" .s}}|{{printf "%+q" .s}}|{{printf "%#U" .r}}
  const char* identifier;  // the parse error of {{.a<cp>}} and of {{$a<cp> := 1}}; "" when they parse
};

const Case kCases[] = {
    {0x0020, " |\" \"|\" \"|U+0020 ' '", ""},  // a terminator, so "{{.a }}" parses
    {0x00A0, "\\u00A0|\"\\u00a0\"|\"\\u00a0\"|U+00A0", "bad character U+00A0"},
    {0x00AD, "\\u00AD|\"\\u00ad\"|\"\\u00ad\"|U+00AD", "bad character U+00AD"},
    {0x00A9, "\u00A9|\"\u00A9\"|\"\\u00a9\"|U+00A9 '\u00A9'", "bad character U+00A9 '\u00A9'"},
    {0x00B2, "\u00B2|\"\u00B2\"|\"\\u00b2\"|U+00B2 '\u00B2'", "bad character U+00B2 '\u00B2'"},
    {0x00B7, "\u00B7|\"\u00B7\"|\"\\u00b7\"|U+00B7 '\u00B7'", "bad character U+00B7 '\u00B7'"},
    {0x0301, "\u0301|\"\u0301\"|\"\\u0301\"|U+0301 '\u0301'", "bad character U+0301 '\u0301'"},
    {0x061C, "\\u061C|\"\\u061c\"|\"\\u061c\"|U+061C", "bad character U+061C"},
    {0x061D, "\\u061D|\"\\u061d\"|\"\\u061d\"|U+061D", "bad character U+061D"},  // assigned in 14.0
    {0x0663, "\u0663|\"\u0663\"|\"\\u0663\"|U+0663 '\u0663'", ""},
    {0x0870, "\\u0870|\"\\u0870\"|\"\\u0870\"|U+0870", "bad character U+0870"},  // a letter since 14.0
    {0x08BE, "\u08BE|\"\u08BE\"|\"\\u08be\"|U+08BE '\u08BE'", ""},               // a letter since 13.0
    {0x2028, "\\u2028|\"\\u2028\"|\"\\u2028\"|U+2028", "bad character U+2028"},
    {0x20AC, "\u20AC|\"\u20AC\"|\"\\u20ac\"|U+20AC '\u20AC'", "bad character U+20AC '\u20AC'"},
    {0x3000, "\\u3000|\"\\u3000\"|\"\\u3000\"|U+3000", "bad character U+3000"},
    {0xE000, "\\uE000|\"\\ue000\"|\"\\ue000\"|U+E000", "bad character U+E000"},
    {0xFEFF, "\\uFEFF|\"\\ufeff\"|\"\\ufeff\"|U+FEFF", "bad character U+FEFF"},
    {0xFFFD, "\uFFFD|\"\uFFFD\"|\"\\ufffd\"|U+FFFD '\uFFFD'", "bad character U+FFFD '\uFFFD'"},
    {0x1F600, "\U0001F600|\"\U0001F600\"|\"\\U0001f600\"|U+1F600 '\U0001F600'", "bad character U+1F600 '\U0001F600'"},
    {0x30000, "\U00030000|\"\U00030000\"|\"\\U00030000\"|U+30000 '\U00030000'", ""},
    {0x31350, "\\u31350|\"\\U00031350\"|\"\\U00031350\"|U+31350", "bad character U+31350"},  // 15.0
    {0xE0001, "\\uE0001|\"\\U000e0001\"|\"\\U000e0001\"|U+E0001", "bad character U+E0001"},
    {0x10FFFF, "\\u10FFFF|\"\\U0010ffff\"|\"\\U0010ffff\"|U+10FFFF", "bad character U+10FFFF"},
};

std::string parse_error(const std::string& text) {
  std::vector<SourceFile> files{SourceFile("t", text)};
  auto set = Set::parse(files);
  if (set) return "";
  const std::string prefix = "template: t:1: ";
  const std::string& m = set.error().message;
  return m.starts_with(prefix) ? m.substr(prefix.size()) : m;
}

TEST(Unicode, PrintedFormsAndIdentifiers) {
  std::vector<SourceFile> files{
      SourceFile("q", R"({{js .s}}|{{printf "%q" .s}}|{{printf "%+q" .s}}|{{printf "%#U" .r}})")};
  auto set = Set::parse(files);
  ASSERT_TRUE(set) << set.error().message;
  for (const Case& c : kCases) {
    std::string ch;
    append_rune(ch, c.cp);
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.cp));
    Map data{{"s", Value::string(ch)}, {"r", Value::integer(c.cp)}};
    StringSink out;
    ASSERT_TRUE(set->execute_text("q", Value::map_ref(&data), out));
    EXPECT_EQ(out.out, c.printed);
    EXPECT_EQ(parse_error("{{.a" + ch + "}}"), c.identifier);
    EXPECT_EQ(parse_error("{{$a" + ch + " := 1}}"), c.identifier);
  }
}

TEST(Unicode, TablesAreSortedDisjointRuns) {
  for (auto table : {unicode::letters(), unicode::digits(), unicode::printables()}) {
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_LE(table[i].first, table[i].last);
      if (i > 0) {
        EXPECT_GT(table[i].first, table[i - 1].last + 1) << i;
      }
    }
    EXPECT_LE(table.back().last, char32_t{0x10FFFF});
  }
}

}  // namespace
}  // namespace tmpl
