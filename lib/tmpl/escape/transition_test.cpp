/*
 * Feeds partial templates through the context machine and compares the context they end in, then
 * checks the classifiers and decoders that the machine's header declares beside it. The context
 * and error tests share one driver, which starts in a default Context and hands each step's result
 * to the next until the text is gone. Expectations are mostly whole printed contexts, so a change
 * in one field shows up even when the state is right. Attribute names, script types and the CSS
 * and HTML decoders are called directly, with no context involved. The tests share no state and
 * can run in any order.
 */
#include "lib/tmpl/escape/transition.h"

#include <gtest/gtest.h>

namespace tmpl {
namespace {

// Starts in a default Context, which is plain HTML text, so script or CSS can be reached only by
// spelling out the tags that lead there. Each call gets the whole remaining text rather than one
// token, which lets a step look ahead for an end tag. Empty text returns the default context
// unchanged.
Context after(std::string_view text) {
  Context c;
  while (!text.empty()) {
    Step st = context_after_text(c, text);
    // A step of zero bytes is legal when the context changes. In "<script>x</script>" the machine
    // leaves the script content at the start of "</script" without consuming it, and the following
    // step reads those bytes as an ordinary end tag.
    EXPECT_TRUE(st.n > 0 || !(st.c == c)) << "no progress at " << text;
    c = st.c;
    // The count must not exceed what is left, since remove_prefix has undefined behaviour past the
    // end. There is no early exit on State::Error, so the error cases also depend on an error
    // step's count to finish the loop.
    text.remove_prefix(st.n);
  }
  return c;
}

TEST(Transition, ContextAfterText) {
  // Pairs of input and printed context, with the error last as <nil>. Fields that do not apply
  // keep their defaults, which is why jsCtxRegexp appears outside script too. In "x /" the x
  // leaves jsCtxDivOp, so the slash is a division and a regexp may follow it; a leading "/re"
  // opens a regexp instead. The dot in "42." belongs to the number and keeps jsCtxDivOp, while the
  // one in "a." is an operator. References are decoded after the value is delimited, so &quot;
  // opens a JS string in onclick yet does not end a title value.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<p>text", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p", "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p ", "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p title", "{stateAttrName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p title ", "{stateAfterName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p title=", "{stateBeforeValue delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p title=\"x", "{stateAttr delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p title='x", "{stateAttr delimSingleQuote urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p title=x", "{stateAttr delimSpaceOrTagEnd urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p title=\"x\"", "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<a href=\"", "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
      {"<a href=\"/x", "{stateURL delimDoubleQuote urlPartPreQuery jsCtxRegexp attrURL elementNone <nil>}"},
      {"<a href=\"/x?", "{stateURL delimDoubleQuote urlPartQueryOrFrag jsCtxRegexp attrURL elementNone <nil>}"},
      {"<a href=\" ", "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
      {"<a href=x", "{stateURL delimSpaceOrTagEnd urlPartPreQuery jsCtxRegexp attrURL elementNone <nil>}"},
      {"<img srcset=\"a", "{stateSrcset delimDoubleQuote urlPartPreQuery jsCtxRegexp attrSrcset elementNone <nil>}"},
      {"<a onclick=\"", "{stateJS delimDoubleQuote urlPartNone jsCtxRegexp attrScript elementNone <nil>}"},
      {"<a onclick=\"f(&quot;", "{stateJSDqStr delimDoubleQuote urlPartNone jsCtxRegexp attrScript elementNone <nil>}"},
      {"<a onclick='x=/", "{stateJSRegexp delimSingleQuote urlPartNone jsCtxRegexp attrScript elementNone <nil>}"},
      {"<p style=\"", "{stateCSS delimDoubleQuote urlPartNone jsCtxRegexp attrStyle elementNone <nil>}"},
      {"<p style=\"a:url(", "{stateCSSURL delimDoubleQuote urlPartNone jsCtxRegexp attrStyle elementNone <nil>}"},
      {"<a data-url=\"", "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
      {"<a xlink:href='", "{stateURL delimSingleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
      {"<script>", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>a", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
      {"<script>a = \"", "{stateJSDqStr delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>'x", "{stateJSSqStr delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>`", "{stateJSBqStr delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>/re", "{stateJSRegexp delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>/re[/]", "{stateJSRegexp delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>x/y", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
      {"<script>x /", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>//c", "{stateJSLineCmt delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>/*c", "{stateJSBlockCmt delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>/*c*/", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>x++", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
      {"<script>x+", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>return", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>42.", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
      {"<script>a.", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>}", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>)", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
      {"<script>x\u2028", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
      {"<script>\"a\\\"", "{stateJSDqStr delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script>//c\n", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<script type=\"text/template\">", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<script type=\"module\">x", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
      {"<style>", "{stateCSS delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>a{", "{stateCSS delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>\"", "{stateCSSDqStr delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>'", "{stateCSSSqStr delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>url(", "{stateCSSURL delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>url( \"", "{stateCSSDqURL delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>URL('", "{stateCSSSqURL delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>xurl(", "{stateCSS delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>url(a?", "{stateCSSURL delimNone urlPartQueryOrFrag jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>url(a) ", "{stateCSS delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>/*", "{stateCSSBlockCmt delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>//", "{stateCSSLineCmt delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>//x\n", "{stateCSS delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<style>\"a\\22", "{stateCSSDqStr delimNone urlPartPreQuery jsCtxRegexp attrNone elementStyle <nil>}"},
      {"<title>", "{stateRCDATA delimNone urlPartNone jsCtxRegexp attrNone elementTitle <nil>}"},
      {"<title><b>", "{stateRCDATA delimNone urlPartNone jsCtxRegexp attrNone elementTitle <nil>}"},
      {"<textarea>x</textarea>", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<!--", "{stateHTMLCmt delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<!-- x -->", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p>a</p", "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"</p", "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"a < b", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p/", "{stateAttrName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<br/>", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<x-y", "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<svg:a ", "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<script>x</script>", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<script>x</SCRIPT >", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p title=\"&quot;", "{stateAttr delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<input checked ", "{stateAfterName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<a b=c d", "{stateAttrName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<script src=x>", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
      {"<p\ttitle\n=\n\"", "{stateAttr delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
  };
  for (const auto& [text, want] : cases) {
    // Printing the input in escaped form keeps cases with tabs and newlines readable on one line
    // of a failure message. A mismatch does not stop the loop, so one run reports every wrong
    // case.
    EXPECT_EQ(to_string(after(text)), want) << testing::PrintToString(text);
  }
}

// The first check proves that the '?' in /x?q= really moves the part to QueryOrFrag, without which
// the reset checked next would prove nothing.
TEST(Transition, LeavingACssStringOrUrlStartsAFreshUrl) {
  // A later url( is scheme-checked even when an earlier one had a query.
  EXPECT_EQ(after("<style>a{b:url(/x?q=").url_part, UrlPart::QueryOrFrag);
  // The ')' after q=1 must clear the URL part. If it survived, text placed in the second url(
  // would be taken for part of a query, although it stands where a scheme could begin.
  EXPECT_EQ(to_string(after("<style>a{b:url(/x?q=1) } c{d:url(")),
            "{stateCSSURL delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}");
  // Quoted CSS strings track a URL part as well: a?b reaches the query, the closing quote drops
  // it, and the last quote opens a new string at None.
  EXPECT_EQ(after("<style>\"a?b\" \"").url_part, UrlPart::None);
}

TEST(Transition, Errors) {
  // The quoted text in a message shows where the failing step began. For "/[" it is just "[",
  // because the slash was consumed by the step that entered the regexp. The unquoted href reports
  // /q?a=b without the '>', since the value is cut at its delimiter before being checked. Messages
  // escape what they quote, so a single backslash appears as two.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<p \"x\">", "\"\\\"\" in attribute name: \" \\\"x\\\">\""},
      {"<p a<b>", "\"<\" in attribute name: \" a<b>\""},
      {"<p =x>", "expected space, attr name, or end of tag, but got \"=x>\""},
      {"<a href=/q?a=b>", "\"=\" in unquoted attr: \"/q?a=b\""},
      {"<a title=a`b>", "\"`\" in unquoted attr: \"a`b\""},
      {"<script>\"\\", "unfinished escape sequence in JS string: \"\\\\\""},
      {"<script>/[", "unfinished JS regexp charset: \"[\""},
      {"<style>\"\\", "unfinished escape sequence in CSS string: \"\\\\\""},
  };
  for (const auto& [text, want] : cases) {
    Context c = after(text);
    // The message is read through c.err on the next line, so a case that did not fail must stop
    // the test here instead of going on to dereference it.
    ASSERT_EQ(c.state, State::Error) << text;
    EXPECT_EQ(c.err->message, want);
  }
  // With the branch undecided, a '/' is refused.
  Context unknown;
  // Built by hand so that the undecided value can be set directly. The same "/x/" would open a
  // regexp under Regexp and be a division under DivOp, so neither reading can be chosen.
  unknown.state = State::JS;
  unknown.js_ctx = JsCtx::Unknown;
  EXPECT_EQ(context_after_text(unknown, "/x/").c.state, State::Error);
}

TEST(Transition, AttributeKinds) {
  // Names are reduced before being judged: data-onclick counts as onclick and xlink:href as href,
  // while foo:title stays Plain. An xmlns: prefix means URL whatever follows it. Unlisted names go
  // by their shape, so onanything is JS for its "on" and imgsrc and myuri are URL for the "src"
  // and "uri" inside them.
  const std::pair<std::string_view, ContentType> cases[] = {
      {"href", ContentType::URL},      {"title", ContentType::Plain},     {"style", ContentType::CSS},
      {"onclick", ContentType::JS},    {"onanything", ContentType::JS},   {"srcset", ContentType::Srcset},
      {"srcdoc", ContentType::HTML},   {"value", ContentType::Unsafe},    {"data-x", ContentType::Plain},
      {"data-url", ContentType::URL},  {"data-onclick", ContentType::JS}, {"data-src", ContentType::URL},
      {"myuri", ContentType::URL},     {"imgsrc", ContentType::URL},      {"xlink:href", ContentType::URL},
      {"xmlns:svg", ContentType::URL}, {"foo:title", ContentType::Plain}, {"data-thumb", ContentType::Plain},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(attr_type(name), want) << name;
}

TEST(Transition, ScriptTypes) {
  EXPECT_TRUE(is_js_type("text/javascript"));
  // Case, surrounding white space and parameters after the ';' do not count.
  EXPECT_TRUE(is_js_type(" Text/JavaScript ; charset=utf-8"));
  EXPECT_TRUE(is_js_type("application/ld+json"));
  EXPECT_TRUE(is_js_type("module"));
  EXPECT_FALSE(is_js_type(""));
  EXPECT_FALSE(is_js_type("text/template"));
  // Character references are not decoded here. Decoded, this one would be a trailing space, which
  // is ignored, and the type would match.
  EXPECT_FALSE(is_js_type("text/javascript&#x20;"));
}

TEST(Transition, Decoding) {
  // The space ends the hex digits and is swallowed: \62 is 'b', then a plain c follows. Without it
  // the escape would run on as \62c, a single different character.
  EXPECT_EQ(decode_css("a\\62 c"), "abc");
  EXPECT_EQ(decode_css("\\3c\\3e"), "<>");
  EXPECT_EQ(decode_css("\\\"x\\\\"), "\"x\\");
  // The space is needed because B is itself a hex digit.
  EXPECT_EQ(decode_css("\\A B"), "\nB");
  // Hex 110000 is too large, so decoding stops at 11000, whose UTF-8 form is these four bytes, and
  // the last 0 stays as text. The expected literal is split because \x80 would otherwise absorb
  // that 0 as another hex digit.
  EXPECT_EQ(decode_css("\\110000"),
            "\xf0\x91\x80\x80"
            "0");  // past U+10FFFF: one digit fewer
  // Some names work without ';', so &ampx gives "&x". The longest match wins: &notin; is one
  // symbol, whereas &notit; matches only "not" and leaves "it;" behind.
  EXPECT_EQ(html_unescape("&quot;&#34;&#x22;&amp&ampx&notin;&notit;"), "\"\"\"&&x\u2209\u00acit;");
  // Number 128 becomes the euro sign, as browsers map it, and zero and the surrogate D800 become
  // U+FFFD. An unknown name and a lone '&' at the end pass through untouched.
  EXPECT_EQ(html_unescape("&#128;&#0;&#xD800;&#3&#x;&#;&bogus;&"), "\u20ac\ufffd\ufffd&#3\ufffd&#;&bogus;&");
}

}  // namespace
}  // namespace tmpl
