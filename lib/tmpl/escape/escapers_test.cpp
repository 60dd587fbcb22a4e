/*
 * Checks the escapers against a table of exact outputs, then checks fused chains against the same
 * escapers run separately. Each table row names a chain, which parse_chain turns into escapers and
 * run_chain applies one by one; where a fused function exists for the chain, it must give the same
 * text. The second test reuses the table's inputs under several kinds and takes run_chain's result
 * as the expected one, so it relies on the first test for the correctness of the single stages.
 * Script values, argument printing and tag stripping are tested directly, outside the table.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lib/tmpl/escape/escapers.h"

namespace tmpl {
namespace {

using namespace std::string_view_literals;

// Escaper names as the chains are written in the table below.
std::vector<Escaper> parse_chain(std::string_view names) {
  // Maps the names used in the table's chain column. JsVal and EvalArgs are absent, because their
  // tests call run_escaper directly; a row that needs another escaper needs an entry here first.
  static const std::pair<std::string_view, Escaper> kNames[] = {
      {"Html", Escaper::Html},
      {"Attr", Escaper::Attr},
      {"Rcdata", Escaper::Rcdata},
      {"Nospace", Escaper::Nospace},
      {"HtmlNameFilter", Escaper::HtmlNameFilter},
      {"JsStr", Escaper::JsStr},
      {"JsRegexp", Escaper::JsRegexp},
      {"Css", Escaper::Css},
      {"CssValue", Escaper::CssValue},
      {"UrlFilter", Escaper::UrlFilter},
      {"UrlNormalizer", Escaper::UrlNormalizer},
      {"UrlEscaper", Escaper::UrlEscaper},
      {"Srcset", Escaper::Srcset},
  };
  std::vector<Escaper> chain;
  // Takes one name per round. For "UrlEscaper+Attr" the first round finds '+' at 10 and leaves
  // "Attr"; the second finds none, takes the whole rest and ends the loop.
  while (!names.empty()) {
    std::size_t plus = names.find('+');
    std::string_view name = names.substr(0, plus);
    bool found = false;
    for (const auto& [n, e] : kNames) {
      if (n == name) {
        chain.push_back(e);
        found = true;
      }
    }
    // A misspelt name fails the test but does not stop the parsing. It is left out of the chain,
    // so a mismatch in the output may follow from it.
    EXPECT_TRUE(found) << name;
    names = plus == std::string_view::npos ? std::string_view() : names.substr(plus + 1);
  }
  return chain;
}

// Runs the chain one escaper after another, each later one seeing plain text.
std::string run_chain(const std::vector<Escaper>& chain, Value v) {
  // Holds the output of the latest stage. An empty chain returns it empty, whatever the value was.
  std::string text;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    StringSink out;
    run_escaper(chain[i], std::span<const Value>(&v, 1), out);
    text = std::move(out.out);
    // Rebuilds the value without passing a kind, so a trusted kind such as URL affects the first
    // escaper only. A fused function has to behave the same way.
    v = Value::string(text);
  }
  return text;
}

// Input and expected text are string_views made from sv literals, which carry their length, so a
// row may contain NUL bytes. A plain C string would end at the first one.
struct Case {
  const char* chain;
  Kind kind;
  std::string_view in;
  std::string_view want;
};

// What each escaper (or the chain a context appends) writes for a value,
// the way html/template writes it; the markers where it would let an empty
// unquoted value or an angle bracket in a bare CSS value through.
const Case kCases[] = {
    {"Html", Kind::String, ""sv, ""sv},
    {"Html", Kind::String, "<b>\"Tom\" & 'Jerry' +1</b>"sv,
     "&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39; &#43;1&lt;/b&gt;"sv},
    {"Html", Kind::String,
     "a\x00"
     "b \xc3\xa9\xf0\x9f\x98\x80 \xff"sv,
     "a\xef\xbf\xbd"
     "b \xc3\xa9\xf0\x9f\x98\x80 \xff"sv},
    {"Html", Kind::HTML, "<i>x</i> &amp; y"sv, "<i>x</i> &amp; y"sv},
    {"Attr", Kind::String, "<b>\"Tom\" & 'Jerry' +1</b>"sv,
     "&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39; &#43;1&lt;/b&gt;"sv},
    {"Attr", Kind::String,
     "a\x00"
     "b\n\t \xc3\xa9 \xff"sv,
     "a\xef\xbf\xbd"
     "b\n\t \xc3\xa9 \xff"sv},
    {"Attr", Kind::HTML, "<p onclick=\"x()\">a &amp; <b>b</b>'</p><script>evil()</script> <!-- c --> 1<2"sv,
     "a &amp; b&#39;  1&lt;2"sv},
    {"Rcdata", Kind::String, "<b>\"Tom\" & 'Jerry' +1</b>"sv,
     "&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39; &#43;1&lt;/b&gt;"sv},
    {"Rcdata", Kind::HTML, "<i>a</i> &amp; b"sv, "&lt;i&gt;a&lt;/i&gt; &amp; b"sv},
    {"Nospace", Kind::String, ""sv, "ZgotmplZ"sv},
    {"Nospace", Kind::String, "<b>\"Tom\" & 'Jerry' +1</b>"sv,
     "&lt;b&gt;&#34;Tom&#34;&#32;&amp;&#32;&#39;Jerry&#39;&#32;&#43;1&lt;/b&gt;"sv},
    {"Nospace", Kind::String, "tab\tnl\ncr\rff\x0cvt\x0b sp=`x"sv,
     "tab&#9;nl&#10;cr&#13;ff&#12;vt&#11;&#32;sp&#61;&#96;x"sv},
    {"Nospace", Kind::String,
     "\xef\xb7\x90\xef\xb7\xaf\xef\xbf\xb0\xef\xbf\xbf\xef\xbf\xbd|\xff|\xef\xb7\x8f\xef\xbf\xb0"sv,
     "&#xfdd0;&#xfdef;&#xfff0;&#xffff;&#xfffd;|&#xfffd;|\xef\xb7\x8f&#xfff0;"sv},
    {"Nospace", Kind::HTML, "<b>a b</b> &amp;"sv, "a&#32;b&#32;&amp;"sv},
    {"Nospace", Kind::HTML, "<b></b>"sv, ""sv},
    {"HtmlNameFilter", Kind::String, ""sv, "ZgotmplZ"sv},
    {"HtmlNameFilter", Kind::String, "Title"sv, "title"sv},
    {"HtmlNameFilter", Kind::String, "onclick"sv, "ZgotmplZ"sv},
    {"HtmlNameFilter", Kind::String, "href"sv, "ZgotmplZ"sv},
    {"HtmlNameFilter", Kind::String, "style"sv, "ZgotmplZ"sv},
    {"HtmlNameFilter", Kind::String, "data-x"sv, "ZgotmplZ"sv},
    {"HtmlNameFilter", Kind::String, "x y"sv, "ZgotmplZ"sv},
    {"HtmlNameFilter", Kind::String,
     "\xe2\x84\xaa"
     "ey"sv,
     "key"sv},
    {"HtmlNameFilter", Kind::String, "srcset"sv, "ZgotmplZ"sv},
    {"HtmlNameFilter", Kind::String, "value"sv, "ZgotmplZ"sv},
    {"HtmlNameFilter", Kind::String, "myurl"sv, "ZgotmplZ"sv},
    {"HtmlNameFilter", Kind::HTMLAttr, "title=\"x\""sv, "title=\"x\""sv},
    {"JsStr", Kind::String, "<b>\"Tom\" & 'Jerry' +1</b>"sv,
     "\\u003cb\\u003e\\u0022Tom\\u0022 \\u0026 \\u0027Jerry\\u0027 \\u002b1\\u003c\\/b\\u003e"sv},
    {"JsStr", Kind::String, "\x00\x01\x08\t\n\x0b\x0c\r\x1f\x7f"sv,
     "\\u0000\\u0001\\u0008\\t\\n\\u000b\\f\\r\\u001f\x7f"sv},
    {"JsStr", Kind::String, "\xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9\xff"sv, "\\u2028\\u2029 \xc3\xa9\xff"sv},
    {"JsStr", Kind::String, "\\ / ` = $"sv, "\\\\ \\/ \\u0060 = $"sv},
    {"JsStr", Kind::JSStr, "a\\\"b<"sv, "a\\\\u0022b\\u003c"sv},
    {"JsRegexp", Kind::String, ""sv, "(?:)"sv},
    {"JsRegexp", Kind::String, "$(a.b*c+d?e[f]^g{h|i}-j)/\\"sv,
     "\\$\\(a\\.b\\*c\\u002bd\\?e\\[f\\]\\^g\\{h\\|i\\}\\-j\\)\\/\\\\"sv},
    {"JsRegexp", Kind::String, "<b>\"Tom\" & 'Jerry' +1</b>"sv,
     "\\u003cb\\u003e\\u0022Tom\\u0022 \\u0026 \\u0027Jerry\\u0027 \\u002b1\\u003c\\/b\\u003e"sv},
    {"Css", Kind::String, "<b>\"Tom\" & 'Jerry' +1</b> ; \\ / \xc3\xa9"sv,
     "\\3c b\\3e\\22Tom\\22  \\26  \\27Jerry\\27  \\2b 1\\3c\\2f b\\3e  \\3b  \\\\ \\2f  \xc3\xa9"sv},
    {"Css", Kind::String,
     "a\nb\x00"
     "c "sv,
     "a\\a b\\0 c "sv},
    {"Css", Kind::String, "\\3c"sv, "\\\\3c"sv},
    {"Css", Kind::String, "(){}:;"sv, "\\28\\29\\7b\\7d\\3a\\3b "sv},
    {"CssValue", Kind::String, "red"sv, "red"sv},
    {"CssValue", Kind::String, "#ff0000"sv, "#ff0000"sv},
    {"CssValue", Kind::String, "10px"sv, "10px"sv},
    {"CssValue", Kind::String, "a b"sv, "a b"sv},
    {"CssValue", Kind::String, "\xc3\xa9"sv, "\xc3\xa9"sv},
    {"CssValue", Kind::String, "rgb(1,2,3)"sv, "ZgotmplZ"sv},
    {"CssValue", Kind::String, "red;x"sv, "ZgotmplZ"sv},
    {"CssValue", Kind::String, "</style>"sv, "ZgotmplZ"sv},
    {"CssValue", Kind::String, "-moz-binding"sv, "ZgotmplZ"sv},
    {"CssValue", Kind::String, "--x"sv, "ZgotmplZ"sv},
    {"CssValue", Kind::String, "a-b"sv, "a-b"sv},
    {"CssValue", Kind::String, "\"q\""sv, "ZgotmplZ"sv},
    {"CssValue", Kind::String, "a\\62 c"sv, "abc"sv},
    {"CssValue", Kind::String, "\\65 xpression"sv, "ZgotmplZ"sv},
    {"CssValue", Kind::String, "{x}"sv, "ZgotmplZ"sv},
    {"CssValue", Kind::String, "@import"sv, "ZgotmplZ"sv},
    {"CssValue", Kind::String, "10px<x"sv, "ZgotmplZ"sv},
    {"CssValue", Kind::String, "a>b"sv, "ZgotmplZ"sv},
    {"CssValue", Kind::CSS, "a;b(c)"sv, "a;b(c)"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, ""sv, ""sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "http://a.ba/c"sv, "http://a.ba/c"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "HTTPS://A.BA/"sv, "HTTPS://A.BA/"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "mailto:x@y"sv, "mailto:x@y"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "javascript:alert(1)"sv, "#ZgotmplZ"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, " javascript:x"sv, "#ZgotmplZ"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "tel:1"sv, "#ZgotmplZ"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "a/b:c"sv, "a/b:c"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "?q=a:b"sv, "#ZgotmplZ"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "/a b/c\"d'e<f>g"sv, "/a%20b/c%22d%27e%3cf%3eg"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "/x%20y%zz%4"sv, "/x%20y%25zz%254"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "/\xc3\xa9/\xff"sv, "/%c3%a9/%ff"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "/p?a=1&b=2+3"sv, "/p?a=1&amp;b=2&#43;3"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::String, "/[x]!$*(),;=@~"sv, "/[x]!$*%28%29,;=@~"sv},
    {"UrlFilter+UrlNormalizer+Attr", Kind::URL, "javascript:a b&c"sv, "javascript:a%20b&amp;c"sv},
    {"UrlNormalizer+Attr", Kind::String, "javascript:x"sv, "javascript:x"sv},
    {"UrlNormalizer+Attr", Kind::String, "a b&c+d"sv, "a%20b&amp;c&#43;d"sv},
    {"UrlNormalizer+Attr", Kind::URL, "x y"sv, "x%20y"sv},
    {"UrlEscaper+Attr", Kind::String, "a b&c=d/e?f#g+\xc3\xa9%20!$*,;:@[]~"sv,
     "a%20b%26c%3dd%2fe%3ff%23g%2b%c3%a9%2520%21%24%2a%2c%3b%3a%40%5b%5d~"sv},
    {"UrlEscaper+Attr", Kind::URL, "a b&c+d%20"sv, "a%20b&amp;c&#43;d%20"sv},
    {"Srcset+Attr", Kind::String, "/img/a.png"sv, "/img/a.png"sv},
    {"Srcset+Attr", Kind::String, "/a.png 1x, https://x/b c.png 2x"sv, "/a.png 1x,#ZgotmplZ"sv},
    {"Srcset+Attr", Kind::String, "javascript:x 1x, /a,b.png"sv, "#ZgotmplZ, /a,b.png"sv},
    {"Srcset+Attr", Kind::String, " /pad.png 100w "sv, " /pad.png 100w "sv},
    {"Srcset+Attr", Kind::String, "/a.png 2x("sv, "#ZgotmplZ"sv},
    {"Srcset+Attr", Kind::String, "/x.png 1x,,"sv, "/x.png 1x,,"sv},
    {"Srcset+Attr", Kind::URL, "/a b,c.png"sv, "/a%20b%2cc.png"sv},
    {"Srcset+Attr", Kind::Srcset, "javascript:x 1x"sv, "javascript:x 1x"sv},
};

TEST(Escapers, MatchReferenceOutput) {
  for (const Case& c : kCases) {
    auto chain = parse_chain(c.chain);
    // The copy goes through std::string with the view's full length, which keeps embedded NUL
    // bytes in the value.
    Value v = Value::string(std::string(c.in), c.kind);
    // The message prints the input in escaped form, so rows with control characters or broken
    // UTF-8 can be told apart in the log.
    EXPECT_EQ(run_chain(chain, v), c.want) << c.chain << " of " << testing::PrintToString(c.in);
    // The function the escaper installs for the chain, fused or not, agrees.
    if (EscaperFn fn = fused_escaper_fn(chain)) {
      // The fused function receives the original value, kind included, just as the first stage of
      // run_chain did. Chains without a fused function are covered by the check above alone.
      StringSink out;
      fn(std::span<const Value>(&v, 1), out);
      EXPECT_EQ(out.out, c.want) << "fused " << c.chain << " of " << testing::PrintToString(c.in);
    }
  }
}

// Every fused chain does what its escapers do one by one, for every kind of
// input and every trusted kind (only the first escaper may see the kind).
TEST(Escapers, FusedChainsEqualTheirStages) {
  // Every chain listed here must have a fused function. Fusing another chain means adding it here,
  // since the table above may have no row for it.
  const std::vector<std::vector<Escaper>> chains = {
      {Escaper::UrlFilter, Escaper::UrlNormalizer, Escaper::Attr},
      {Escaper::UrlNormalizer, Escaper::Attr},
      {Escaper::UrlEscaper, Escaper::Attr},
      {Escaper::UrlFilter, Escaper::UrlNormalizer, Escaper::Nospace},
      {Escaper::UrlFilter, Escaper::Css, Escaper::Nospace},
      {Escaper::JsVal, Escaper::Attr},
      {Escaper::JsVal, Escaper::Nospace},
      {Escaper::CssValue, Escaper::Nospace},
      {Escaper::Srcset, Escaper::Attr},
  };
  // Each input is tried under each of these kinds, replacing the kind in its table row. A script
  // text marked as URL or CSS thus reaches chains it was not written for.
  const Kind kinds[] = {Kind::String, Kind::HTML, Kind::URL, Kind::JS, Kind::CSS, Kind::Srcset};
  for (const auto& chain : chains) {
    // ASSERT leaves the test at once, so the loops below never call a null function pointer.
    ASSERT_NE(fused_escaper_fn(chain), nullptr);
    for (const Case& c : kCases) {
      for (Kind k : kinds) {
        Value v = Value::string(std::string(c.in), k);
        StringSink out;
        fused_escaper_fn(chain)(std::span<const Value>(&v, 1), out);
        // The row's own expected text does not apply here, because chain and kind differ from the
        // row. The staged run gives the reference instead.
        EXPECT_EQ(out.out, run_chain(chain, v)) << testing::PrintToString(c.in);
      }
    }
  }
}

// Passes all arguments in a single call, as one pipeline would, so tests can see how several
// values become one script literal.
std::string js_value(std::vector<Value> args) {
  StringSink out;
  run_escaper(Escaper::JsVal, args, out);
  return out.out;
}

TEST(Escapers, JsValueIsALiteralKeptApartFromNeighbours) {
  // Numbers, booleans and null get a space on each side. Directly after the word return, the text
  // reads "return 42 " and not "return42", which would be an identifier.
  EXPECT_EQ(js_value({Value::integer(42)}), " 42 ");
  EXPECT_EQ(js_value({Value::floating(-2.5)}), " -2.5 ");
  EXPECT_EQ(js_value({Value::boolean(false)}), " false ");
  EXPECT_EQ(js_value({Value::missing()}), " null ");
  EXPECT_EQ(js_value({Value::string("<a>")}), "\"\\u003ca\\u003e\"");
  EXPECT_EQ(js_value({Value::list({Value::integer(1)})}), "[1]");
  // Text of kind JS is code already and goes out as it is, without quotes or padding.
  EXPECT_EQ(js_value({Value::string("a + b", Kind::JS)}), "a + b");
  EXPECT_EQ(js_value({Value::string("a\\u0022", Kind::JSStr)}), "\"a\\u0022\"");
  EXPECT_EQ(js_value({Value::string("<b>", Kind::HTML)}), "\"\\u003cb\\u003e\"");
  // Several arguments are printed together, then quoted.
  EXPECT_EQ(js_value({Value::string("a"), Value::integer(1), Value::integer(2)}), "\"a1 2\"");
  // No JSON form: a comment that cannot end early, then null.
  EXPECT_EQ(js_value({Value::floating(std::numeric_limits<double>::quiet_NaN())}),
            " /* json: unsupported value: NaN */null ");
}

TEST(Escapers, ArgumentsArePrintedWithoutNils) {
  // Nil and missing values stand before and between the printable ones, to show that dropping them
  // leaves no gap or placeholder.
  std::vector<Value> args = {Value::nil(), Value::string("a"), Value::missing(), Value::integer(3)};
  StringSink out;
  run_escaper(Escaper::Html, args, out);
  EXPECT_EQ(out.out, "a3");
  StringSink missing;
  Value m = Value::missing();
  // A missing value as the sole argument prints as nothing at all, not as a marker.
  run_escaper(Escaper::Attr, std::span<const Value>(&m, 1), missing);
  EXPECT_EQ(missing.out, "");
  // Printing the arguments for a predefined escaper keeps them, as text/template does.
  StringSink eval;
  run_escaper(Escaper::EvalArgs, args, eval);
  // Here both empty values show as <nil>. The single space follows from the rule for neighbours:
  // the second <nil> and 3 are both not strings, while the other pairs include "a".
  EXPECT_EQ(eval.out, "<nil>a<nil> 3");
}

TEST(Escapers, StripTagsKeepsOnlyText) {
  // A '<' not followed by a letter opens no tag, so "<3" is text. The '&' is kept as written too.
  EXPECT_EQ(strip_tags("plain & <3"), "plain & <3");
  // The '>' inside the quoted attribute value must not end the tag, or 2"> would leak into the
  // text.
  EXPECT_EQ(strip_tags("<b title=\"1>2\">bold</b> text"), "bold text");
  // Script and style bodies vanish together with their tags, including the '<' in the script that
  // is an operator.
  EXPECT_EQ(strip_tags("a<script>if (a<b) x()</script>b<style>p{}</style>c"), "abc");
  // The body of a title is text and stays, with its character reference left undecoded. The
  // comment disappears completely.
  EXPECT_EQ(strip_tags("<title>t&amp;</title><!-- c -->x"), "t&amp;x");
  // A quote where an attribute name should start is an error in the tag. Output stops there, so
  // the later "b" is lost as well.
  EXPECT_EQ(strip_tags("a<p \"bad\">b"), "a");
  // The element is never closed, yet its text up to the end of the input is kept.
  EXPECT_EQ(strip_tags("x<textarea>y"), "xy");
}

}  // namespace
}  // namespace tmpl
