// Small whole cases through the preview path (page data from JSON, one
// template file, the entry escaped by context): the page byte for byte, the
// outcome class, and where an error is expected, the part of its text that
// says what failed and where. Each row is a behaviour that was once wrong.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/sink.h"
#include "tools/page_data.h"
#include "tools/render.h"

namespace {

struct Case {
  const char* name;
  std::string_view text;  // the file page.html, also the entry
  std::string_view data;  // page data JSON
  std::string_view out;   // the page
  int code;               // 0 rendered, 2 parse error, 3 rendering error
  std::string_view err;   // a part of the error text; empty when code is 0
};

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  auto data = tools::parse_page_data(c.data);
  ASSERT_TRUE(data) << data.error();
  std::vector<tmpl::SourceFile> files{{"page.html", std::string(c.text)}};
  tmpl::StringSink out;
  auto r = tools::render(files, "page.html", data->value(), out);
  EXPECT_EQ(out.out, c.out);
  EXPECT_EQ(tools::exit_status(r), c.code) << (r ? "" : r.error().message);
  if (!r) {
    EXPECT_NE(r.error().message.find(c.err), std::string::npos) << r.error().message;
  }
}

// Page data whose text is not well-formed reads as U+FFFD, one for each
// lone surrogate escape or invalid byte; pairs stay whole.
TEST(RenderCases, IllFormedTextInPageData) {
  const Case cases[] = {
      {"lone high surrogate", "{{.s}}", R"({"s": "\ud800"})", "\xEF\xBF\xBD", 0, ""},
      {"lone low, pair, high before a letter", "{{.s}}", R"({"s": "a\udc00\ud83d\ude00\ud800\u0041"})",
       "a\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD"
       "A",
       0, ""},
      {"two highs then a low", "{{.s}}", R"({"s": "\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80", 0, ""},
      {"escaped backslash is no escape", "{{.s}}", R"({"s": "\\ud800"})", "\\ud800", 0, ""},
      {"in a key", "{{range $k, $v := .m}}{{$k}}={{$v}}{{end}}", R"({"m": {"\udfff": 1}})", "\xEF\xBF\xBD=1", 0, ""},
      {"invalid bytes", "{{.s}}",
       "{\"s\": \"a\xff"
       "b\xe2\x82"
       "c\xed\xa0\x80"
       "d\"}",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "d",
       0, ""},
  };
  for (const Case& c : cases) run(c);
}

// %w outside an error is one misuse marker for the whole operand, whatever
// its kind; lists of records and single records are named by their types.
TEST(RenderCases, PrintfTypesAndMarkers) {
  constexpr std::string_view kData =
      R"({"l": [1, 2], "m": {"k": "v"}, "e": [], "em": {}, "n": null,
          "articles": [{"ID": 1, "Title": "a"}, {"ID": 2}], "article": {"ID": 3}})";
  const Case cases[] = {
      {"%w on a list", R"({{printf "%w" .l}})", kData, "%!w([]interface {}=[1 2])", 0, ""},
      {"%w on a map", R"({{printf "%w" .m}})", kData, "%!w(map[string]interface {}=map[k:v])", 0, ""},
      {"%w on empty ones", R"({{printf "%w|%w" .e .em}})", kData,
       "%!w([]interface {}=[])|%!w(map[string]interface {}=map[])", 0, ""},
      {"%w with a width pads each element", R"({{printf "%-3w" .l}})", kData, "%!w([]interface {}=[1   2  ])", 0, ""},
      {"%w on nil and an int", R"({{printf "%w %w" .n 1}})", kData, "%!w(&lt;nil&gt;) %!w(int=1)", 0, ""},
      {"%w on a record shows its fields plainly", R"({{printf "%+w" .article}})", kData,
       "%!w(model.DisplayArticle={&#43;3     &#43;0 {&#43;0 &#43;0 &lt;nil&gt;}  })", 0, ""},
      {"%T of the records", R"({{printf "%T %T %T" .articles (slice .articles 1) .article}})", kData,
       "[]model.DisplayArticle []model.DisplayArticle model.DisplayArticle", 0, ""},
      {"%#v of the records", R"({{printf "%#v" (slice .articles 0 0)}}|{{printf "%#v" .e}})", kData,
       "[]model.DisplayArticle{}|[]interface {}{}", 0, ""},
      {"%w on the records", R"({{printf "%w" (slice .articles 1)}})", kData,
       "%!w([]model.DisplayArticle=[{2     0 {0 0 &lt;nil&gt;}  }])", 0, ""},
      {"%w and %p on a UTC time", R"({{printf "%w %p" .article.CreatedAt .article.CreatedAt.UTC}})", kData,
       "%!w(time.Time={0 0 &lt;nil&gt;}) %!p(time.Time={0 0 &lt;nil&gt;})", 0, ""},
  };
  for (const Case& c : cases) run(c);
}

// Errors name the line of what failed: a comment left open at the line it
// starts, a range over a value that is no list at the last node evaluated
// for it, a piped value of the wrong type at the method it went to.
TEST(RenderCases, ErrorLines) {
  constexpr std::string_view kData = R"({"s": "x", "e": "", "t": true, "article": {}})";
  const Case cases[] = {
      {"comment not closed by the delimiter", "a\n{{/* ok */}}{{/* open\ncomment\n more */", kData, "", 2,
       "page.html:2: comment ends before closing delimiter"},
      {"range over a variable's text", "{{range $x := \n.s}}{{end}}", kData, "", 3,
       "page.html:2:0: executing \"page.html\" at <.s>: range can't iterate over x"},
      {"range over a pipeline", "{{range $x := \nprintf \"%s\"\n .s}}{{end}}", kData, "", 3,
       "page.html:3:1: executing \"page.html\" at <.s>: range can't iterate over x"},
      {"range over and, evaluated in part", "{{range $x := \nand .e\n .t}}{{end}}", kData, "", 3,
       "page.html:2:4: executing \"page.html\" at <.e>: range can't iterate over "},
      {"range over a parenthesized chain", "{{range $x := \n(.article).CreatedAt}}{{end}}", kData, "", 3,
       "page.html:2:1: executing \"page.html\" at <.article>: range can't iterate over 0001-01-01"},
      {"a piped value of the wrong type", "{{.s |\n .article.CreatedAt.Add}}", kData, "", 3,
       "page.html:2:9: executing \"page.html\" at <.article.CreatedAt.Add>: wrong type for value; expected "
       "time.Duration; got string"},
  };
  for (const Case& c : cases) run(c);
}

// Escaping errors quote template text as %q does: runes that do not print
// are escaped.
TEST(RenderCases, QuotedTextInEscapingErrors) {
  const Case cases[] = {
      {"'<' in an attribute name", "<a b\u2028<c\u00ad\x01\x7f\u0085>", "{}", "", 3,
       R"("<" in attribute name: " b\u2028<c\u00ad\x01\x7f\u0085>")"},
      {"quote in an unquoted value", "<a b=x\u00ad\"\u2028 >", "{}", "", 3,
       R"("\"" in unquoted attr: "x\u00ad\"\u2028")"},
  };
  for (const Case& c : cases) run(c);
}

// A {{continue}} in the else branch of an inner range goes on with the outer
// loop; a {{break}} there only ends the branch.
TEST(RenderCases, LoopControlInAnInnerElse) {
  constexpr std::string_view kData = R"({"l": [1, 2], "e": []})";
  const Case cases[] = {
      {"continue", "{{range .l}}[{{range $.e}}{{else}}{{continue}}{{end}}x]{{end}}", kData, "[[", 0, ""},
      {"continue inside an if", "{{range .l}}[{{range $.e}}{{else}}{{if true}}{{continue}}{{end}}{{end}}x]{{end}}",
       kData, "[[", 0, ""},
      {"continue of a loop inside the else",
       "{{range .l}}[{{range $.e}}{{else}}{{range $.l}}{{continue}}{{end}}y{{end}}x]{{end}}", kData, "[yx][yx]", 0, ""},
      {"break", "{{range .l}}[{{range $.e}}{{else}}a{{break}}b{{end}}x]{{end}}", kData, "[ax][ax]", 0, ""},
  };
  for (const Case& c : cases) run(c);
}

// A loop whose body calls a template ending inside a tag elsewhere than it
// started: the text after the call must also make sense where the call
// started, or the loop is refused. Pages still continue where the template
// really ends.
TEST(RenderCases, LoopsCallingTemplatesThatEndInATag) {
  constexpr std::string_view kData = R"({"l": [1, 2]})";
  const Case cases[] = {
      {"text continuing the tag name", R"({{range .l}}<a{{template "t"}}="">{{end}}{{define "t"}}}{{end}})", kData, "",
       3, R"(on range loop re-entry: expected space, attr name, or end of tag, but got "=\"\">")"},
      {"an attribute name", R"({{range .l}}<a {{template "t"}}="">{{end}}{{define "t"}}x{{end}})", kData, "", 3,
       R"(on range loop re-entry: expected space, attr name, or end of tag, but got "=\"\">")"},
      {"in an inner loop", R"({{range .l}}{{range $.l}}<a{{template "t"}}="">{{end}}{{end}}{{define "t"}}x{{end}})",
       kData, "", 3, "on range loop re-entry: expected space, attr name"},
      {"text that fits both", R"({{range .l}}<a{{template "t"}} y="">{{end}}{{define "t"}}x{{end}})", kData,
       R"(<ax y=""><ax y="">)", 0, ""},
      {"a whole attribute", R"({{range .l}}<a {{template "t"}}>{{end}}{{define "t"}}x=""{{end}})", kData,
       R"(<a x=""><a x="">)", 0, ""},
      {"an attribute left open",
       R"({{range .l}}{{template "open"}}/x?q={{.}}">y</a>{{end}}{{define "open"}}<a href="{{end}})", kData,
       R"(<a href="/x?q=1">y</a><a href="/x?q=2">y</a>)", 0, ""},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
