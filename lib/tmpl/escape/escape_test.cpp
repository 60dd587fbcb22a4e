/*
 * Checks the contextual escaper by comparing source text: a template goes in as a string, is
 * parsed into a map of trees, escaped from one entry, and printed back or reduced to its error
 * message. Three helpers carry that path, and each call to them parses afresh, so no state passes
 * between tests. The table tests cover single contexts and error messages. The others cover what
 * depends on several templates or walks: copies per calling context, reachability, recursion,
 * nested loops, and calls that end in another context than they began.
 */
#include "lib/tmpl/escape/escape.h"

#include <gtest/gtest.h>

#include "lib/tmpl/syntax/parse.h"

namespace tmpl {
namespace {

// Parses the text as page.html and keys the resulting trees by template name, so that text outside
// a define becomes the entry "page.html" and each define gets an entry of its own.
TreeMap parse_set(std::string_view text) {
  auto trees = parse_file("page.html", text);
  EXPECT_TRUE(trees.has_value()) << (trees ? "" : trees.error().message);
  TreeMap set;
  // The check above only records a failure and does not leave the function: gtest's ASSERT macros
  // work only in functions returning void. Without this return a failed parse would go on to
  // dereference an empty result.
  if (!trees) return set;
  for (auto& t : *trees) {
    // Set on the trees of defines too. The test of calls in other contexts relies on this, as it
    // expects the copy of "v" to carry "page.html" as well.
    t->parse_name = "page.html";
    std::string name = t->name;
    // The set takes over the tree. If two trees had the same name, the later one would replace the
    // earlier.
    set[name] = std::move(t);
  }
  return set;
}

// The escaped form of the entry, as its source text.
std::string escaped(std::string_view text, std::string_view entry = "page.html") {
  TreeMap set = parse_set(text);
  auto program = escape(set, entry);
  // A failure comes back as text rather than as a gtest check, so a comparison with the wanted
  // source shows the escaper's message in its output.
  if (!program) return "error: " + program.error().message;
  // Only the entry's own tree is printed. The bodies of called templates, and the copies made for
  // other contexts, have to be looked up in the program itself.
  return to_string(*program->at(std::string(entry))->root);
}

// The counterpart of escaped() for input that must fail. Unexpected success gives the string "no
// error", which matches no wanted message and which tests can compare against when the exact
// wording does not matter.
std::string escape_error(std::string_view text) {
  TreeMap set = parse_set(text);
  auto program = escape(set, "page.html");
  if (program) return "no error";
  EXPECT_EQ(program.error().kind, ErrorKind::Escape);
  return program.error().message;
}

// Each action ends in the escapers its context needs, comments are gone from
// the text, and a lone '<' is written as &lt;.
TEST(Escape, ActionsGetTheirContextsEscapers) {
  // Pairs of template and wanted result. The ~ in the raw strings is needed because some templates
  // contain a parenthesis followed by a double quote, as the onclick case does, which would end a
  // plain raw string. The position inside a URL decides the chain: in src="/p/{{.}}?q={{.}}" the
  // first value sits in the path and is normalized, the second follows the ? and is fully escaped,
  // while a value that starts a URL is also filtered by scheme. The attribute's escaper then comes
  // last.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"~(<p class="{{.}}" title='{{.}}' id={{.}}>{{.}}</p><title>{{.}}</title>)~",
       R"~(<p class="{{. | _html_template_attrescaper}}" title='{{. | _html_template_attrescaper}}' id={{. | _html_template_nospaceescaper}}>{{. | _html_template_htmlescaper}}</p><title>{{. | _html_template_rcdataescaper}}</title>)~"},
      {R"~(<a href="{{.}}" src="/p/{{.}}?q={{.}}#{{.}}" srcset="{{.}} 2x">)~",
       R"~(<a href="{{. | _html_template_urlfilter | _html_template_urlnormalizer | _html_template_attrescaper}}" src="/p/{{. | _html_template_urlnormalizer | _html_template_attrescaper}}?q={{. | _html_template_urlescaper | _html_template_attrescaper}}#{{. | _html_template_urlescaper | _html_template_attrescaper}}" srcset="{{. | _html_template_srcsetescaper | _html_template_attrescaper}} 2x">)~"},
      {R"~(<script>var a = {{.}}, b = "{{.}}", c = '{{.}}', d = /{{.}}/; // {{.}}</script>)~",
       R"~(<script>var a = {{. | _html_template_jsvalescaper}}, b = "{{. | _html_template_jsstrescaper}}", c = '{{. | _html_template_jsstrescaper}}', d = /{{. | _html_template_jsregexpescaper}}/; {{. | _html_template_commentescaper}}</script>)~"},
      {R"~(<style>p { color: {{.}}; font: "{{.}}"; background: url({{.}}) url('/x?{{.}}') }</style>)~",
       R"~(<style>p { color: {{. | _html_template_cssvaluefilter}}; font: "{{. | _html_template_urlfilter | _html_template_cssescaper}}"; background: url({{. | _html_template_urlfilter | _html_template_urlnormalizer}}) url('/x?{{. | _html_template_urlescaper}}') }</style>)~"},
      {R"~(<p style="color: {{.}}" onclick="f({{.}}, '{{.}}')" onload={{.}}>)~",
       R"~(<p style="color: {{. | _html_template_cssvaluefilter | _html_template_attrescaper}}" onclick="f({{. | _html_template_jsvalescaper | _html_template_attrescaper}}, '{{. | _html_template_jsstrescaper}}')" onload={{. | _html_template_jsvalescaper | _html_template_nospaceescaper}}>)~"},
      {R"~(<p {{.}}="x" {{.}}>)~",
       R"~(<p {{. | _html_template_htmlnamefilter}}="x" {{. | _html_template_htmlnamefilter}}>)~"},
      {R"~(<input checked {{.}}={{.}}>)~",
       R"~(<input checked {{. | _html_template_htmlnamefilter}}={{. | _html_template_nospaceescaper}}>)~"},
      {R"~(<p title={{if .c}}{{.x}}{{end}}>)~",
       R"~(<p title={{if .c}}{{.x | _html_template_nospaceescaper}}{{end}}>)~"},
      {R"~(<!-- {{.}} -->a<!-- b -->c)~", R"~({{. | _html_template_commentescaper}}ac)~"},
      {R"~(<script>/* {{.}} */ x = 1 // c
</script><style>/* x */ a{} // y
</style>)~",
       R"~(<script> {{. | _html_template_commentescaper}}  x = 1 
</script><style>  a{} 
</style>)~"},
      {R"~(a < b <{{.}}> <!DOCTYPE html> <3)~",
       R"~(a &lt; b &lt;{{. | _html_template_htmlescaper}}> <!DOCTYPE html> &lt;3)~"},
      {R"~(<a title="{{. | html}}" href="/q?x={{. | urlquery}}">{{. | html}}</a><a href="{{. | urlquery}}">)~",
       R"~(<a title="{{. | html}}" href="/q?x={{. | urlquery | _html_template_attrescaper}}">{{. | html}}</a><a href="{{. | _html_template_urlfilter | urlquery | _html_template_attrescaper}}">)~"},
      {R"~({{html .a .b}}<p title="{{urlquery .a .b}}">{{.x | js}})~",
       R"~({{_eval_args_ .a .b | html}}<p title="{{_eval_args_ .a .b | urlquery | _html_template_attrescaper}}">{{.x | js | _html_template_htmlescaper}})~"},
      {R"~(<script>x = "{{. | js}}"</script>)~",
       R"~(<script>x = "{{. | js | _html_template_jsstrescaper}}"</script>)~"},
      {R"~({{range .}}{{if .}}{{break}}{{end}}<b>{{.}}</b>{{continue}}{{end}})~",
       R"~({{range .}}{{if .}}{{break}}{{end}}<b>{{. | _html_template_htmlescaper}}</b>{{continue}}{{end}})~"},
      {R"~({{range .}}<a href="{{.}}">{{else}}<p>{{.}}{{end}})~",
       R"~({{range .}}<a href="{{. | _html_template_urlfilter | _html_template_urlnormalizer | _html_template_attrescaper}}">{{else}}<p>{{. | _html_template_htmlescaper}}{{end}})~"},
      {R"~(<a href="{{range .}}{{.}}?{{end}}">)~",
       R"~(<a href="{{range .}}{{. | _html_template_urlfilter | _html_template_urlnormalizer | _html_template_attrescaper}}?{{end}}">)~"},
      {R"~(<script>{{if .}}a{{else}}b+{{end}}x/{{.}}/</script>)~",
       R"~(<script>{{if .}}a{{else}}b+{{end}}x/{{. | _html_template_jsvalescaper}}/</script>)~"},
      {R"~(<a onclick="x = &quot;{{.}}&quot;" href="/x&#63;{{.}}">)~",
       R"~(<a onclick="x = &quot;{{. | _html_template_jsstrescaper}}&quot;" href="/x&#63;{{. | _html_template_urlescaper | _html_template_attrescaper}}">)~"},
      {R"~(<script type="text/template"><p>{{.}}</p></script><script type=module>{{.}}</script>)~",
       R"~(<script type="text/template"><p>{{. | _html_template_htmlescaper}}</p></script><script type=module>{{. | _html_template_jsvalescaper}}</script>)~"},
      {R"~(<textarea><!-- {{.}} --></textarea>)~",
       R"~(<textarea>&lt;!-- {{. | _html_template_rcdataescaper}} --></textarea>)~"},
      {R"~({{define "v"}}{{.}}{{end}}<p>{{template "v" .}}</p><a href="{{template "v" .}}">{{template "v" .}}</a>)~",
       R"~(<p>{{template "v" .}}</p><a href="{{template "v$htmltemplate_stateURL_delimDoubleQuote_attrURL" .}}">{{template "v" .}}</a>)~"},
      {R"~({{define "open"}}<a href="{{end}}{{template "open"}}/x?q={{.}}">)~",
       R"~({{template "open"}}/x?q={{. | _html_template_urlescaper | _html_template_attrescaper}}">)~"},
      {R"~({{define "r"}}{{if .}}<b>{{template "r" .}}</b>{{end}}{{end}}<i>{{template "r" .}}</i>)~",
       R"~(<i>{{template "r" .}}</i>)~"},
      {R"~({{$x := .}}{{$x = 2}}{{$x}})~", R"~({{$x := .}}{{$x = 2}}{{$x | _html_template_htmlescaper}})~"},
      {R"~(<p title="{{.}}"{{.}}>)~",
       R"~(<p title="{{. | _html_template_attrescaper}}"{{. | _html_template_htmlnamefilter}}>)~"},
  };
  // Cases with a define want only the entry's text, so the define itself is absent. In the "v"
  // case the renamed call inside href is the sole visible sign that a second copy exists.
  // Streaming the template names the failing row, and the loop goes on to the rest.
  for (const auto& [text, want] : cases) EXPECT_EQ(escaped(text), want) << text;
}

// One template is called from element text, a quoted href and a script. The text call keeps the
// plain name "v", and the other two go to copies whose names spell out the calling context, since
// the same {{.}} needs different escapers in each place.
TEST(Escape, CallsInOtherContextsGoToEscapedCopies) {
  TreeMap set = parse_set(R"({{define "v"}}{{.}}{{end}}<p>{{template "v" .}}</p><a href="{{template "v" .}}">)"
                          R"(<script>x = {{template "v" .}}</script>)");
  // Taken before escape() runs, so that the loop further down can tell whether escaping altered
  // the parsed trees.
  std::map<std::string, std::string> before;
  for (const auto& [name, t] : set) before[name] = to_string(*t->root);

  auto program = escape(set, "page.html");
  // Fatal, unlike the checks in the helpers, because the lines below dereference the program.
  ASSERT_TRUE(program) << program.error().message;
  std::map<std::string, std::string> got;
  for (const auto& [name, t] : *program) got[name] = to_string(*t->root);
  const std::string url = "v$htmltemplate_stateURL_delimDoubleQuote_attrURL";
  const std::string js = "v$htmltemplate_stateJS_elementScript";
  // Comparing the whole map also fixes which templates exist: an extra copy, or a missing one,
  // fails just as a wrong body does.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"page.html", "<p>{{template \"v\" .}}</p><a href=\"{{template \"" + url +
                                       "\" .}}\"><script>x = {{template \"" + js + "\" .}}</script>"},
                     {"v", "{{. | _html_template_htmlescaper}}"},
                     {url,
                      "{{. | _html_template_urlfilter | _html_template_urlnormalizer | "
                      "_html_template_attrescaper}}"},
                     {js, "{{. | _html_template_jsvalescaper}}"},
                 }));
  // A copy's tree is renamed to match its key but keeps the name of the file it was parsed from.
  EXPECT_EQ(program->at(url)->name, url);
  EXPECT_EQ(program->at(url)->parse_name, "page.html");

  // The parsed set is shared by every entry and request: it stays as parsed.
  for (const auto& [name, t] : set) EXPECT_EQ(to_string(*t->root), before[name]) << name;
  // Escaping another entry of the same set starts from the parsed trees.
  auto v = escape(set, "v");
  ASSERT_TRUE(v);
  // Nothing but "v" is reachable from "v", so a count above one would mean that page.html or
  // copies made by the first escape had leaked into this one.
  EXPECT_EQ(v->size(), 1u);
  EXPECT_EQ(to_string(*v->at("v")->root), "{{. | _html_template_htmlescaper}}");
}

// "broken" stops inside an href value, which is an error for an entry. Escaping from "ok" must
// neither report that nor include the template, since "ok" never calls it.
TEST(Escape, OnlyReachableTemplatesMatter) {
  TreeMap set = parse_set(R"({{define "broken"}}<a href="{{.}}{{end}}{{define "ok"}}<p>{{.}}</p>{{end}})");
  auto program = escape(set, "ok");
  ASSERT_TRUE(program) << program.error().message;
  EXPECT_EQ(program->count("broken"), 0u);
  // The same template as entry does fail, which shows that the success above comes from
  // reachability and not from the text being acceptable.
  EXPECT_FALSE(escape(set, "broken"));
}

TEST(Escape, RecursiveTemplates) {
  // The assumed output context holds: the call's context is the start's.
  EXPECT_EQ(escaped(R"({{define "r"}}{{if .}}<b>{{.}}{{template "r" .}}</b>{{end}}{{end}}{{template "r" .}})", "r"),
            R"({{if .}}<b>{{. | _html_template_htmlescaper}}{{template "r" .}}</b>{{end}})");
  // It does not: the body ends inside the tag the recursion opened.
  EXPECT_NE(escape_error(R"({{define "r"}}{{if .}}<b title="{{template "r" .}}"{{end}}{{end}}{{template "r" .}})"),
            "no error");
}

// Nested loops cost a walk or two per level, not twice the level below:
// 64 of them must not take 2^64 walks.
TEST(Escape, DeeplyNestedLoops) {
  std::string text, want;
  for (int i = 0; i < 64; ++i) text += "{{range .}}";
  // Copied once the loops are open, because escaping leaves {{range .}} and {{end}} as they are;
  // the two strings differ only in the innermost action.
  want = text;
  text += "<b>{{.}}</b>";
  want += "<b>{{. | _html_template_htmlescaper}}</b>";
  for (int i = 0; i < 64; ++i) {
    text += "{{end}}";
    want += "{{end}}";
  }
  EXPECT_EQ(escaped(text), want);

  // Bodies that end elsewhere than they start are walked twice, but the
  // loops nested in the second walk are not walked again.
  text = want = "<script>";
  // The "(" leaves the script where a / would start a regexp, while the "x" before each {{end}}
  // leaves it where a / would divide. Each body therefore ends in another context than it began
  // in, which forces the second walk.
  for (int i = 0; i < 64; ++i) text += "{{range .}}(";
  want = text;
  text += "{{.}}";
  want += "{{. | _html_template_jsvalescaper}}";
  for (int i = 0; i < 64; ++i) {
    text += "x{{end}}";
    want += "x{{end}}";
  }
  // The closing tag is added to both sides because an entry has to end in element text; without it
  // the result would be an error.
  EXPECT_EQ(escaped(text + "</script>"), want + "</script>");
}

TEST(Escape, Errors) {
  // Messages are compared in full, so wording and positions are both fixed here. Lines count from
  // 1, but columns are byte offsets from 0: in the first case .s begins at offset 40, just past
  // its opening braces. That case is ambiguous because one branch leaves the URL in its path and
  // the other, after the ?, in its query, and those need different escapers. The last two rows
  // carry no line or column, as the problem is where the entry ends.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(<a href="{{if .c}}/x{{else}}/y?{{end}}{{.s}}">)",
       "html/template:page.html:1:40: {{.s}} appears in an ambiguous context within a URL"},
      {R"(<a {{if .c}}href="{{.u}}"{{else}}title="{{.t}}{{end}}>)",
       "html/template:page.html:1:8: {{if}} branches end in different contexts: "
       "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}, "
       "{stateAttr delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<p>x</p>\n<a href=/q?x={{.q}}>", "html/template:page.html:2:8: \"=\" in unquoted attr: \"/q?x=\""},
      {"<p title={{.s | html}}>", "html/template:page.html:1:11: predefined escaper \"html\" disallowed in template"},
      {"{{.x | urlquery | print}}",
       "html/template:page.html:1:2: predefined escaper \"urlquery\" disallowed in template"},
      {"<script>var t = `{{.t}}`;</script>", "html/template:page.html:1:19: {{.t}} appears in a JS template literal"},
      {"<p \"x\">", "html/template:page.html:1:2: \"\\\"\" in attribute name: \" \\\"x\\\">\""},
      {R"({{range .l}}<a href="{{.}}{{end}})",
       "html/template:page.html:1:8: on range loop re-entry: {{range}} branches end in different "
       "contexts: {stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}, "
       "{stateAttrName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {R"({{range .}}{{if .}}{{break}}{{end}}<a href="{{end}}">)",
       "html/template:page.html:1:21: at range loop break: {{range}} branches end in different "
       "contexts: {stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}, "
       "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {R"({{range .}}{{if .}}<b title="{{continue}}{{end}}{{end}})",
       "html/template:page.html:1:31: at range loop continue: {{range}} branches end in different "
       "contexts: {stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}, "
       "{stateAttr delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<script>{{if .c}}var x = 1{{end}}/{{.s}}/</script>",
       "html/template:page.html:1:33: '/' could start a division or regexp: \"/\""},
      {R"(<p>{{template "nowhere" .}})", "html/template:page.html:1:14: no such template \"nowhere\""},
      {R"(<a href="{{.}})",
       "html/template:page.html: ends in a non-text context: "
       "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
      {"<script>x = 1 // comment",
       "html/template:page.html: ends in a non-text context: "
       "{stateJSLineCmt delimNone urlPartNone jsCtxDivOp attrNone "
       "elementScript <nil>}"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(escape_error(text), want) << text;
}

// A called template may end in another context; only the entry must end in text.
TEST(Escape, CalledTemplatesMayEndElsewhere) {
  EXPECT_EQ(escaped(R"({{define "open"}}<a href="{{end}}{{template "open"}}/x?q={{.}}">)"),
            R"({{template "open"}}/x?q={{. | _html_template_urlescaper | _html_template_attrescaper}}">)");
  // Nothing after the call closes the href, so here the entry itself ends inside the attribute.
  EXPECT_NE(escape_error(R"({{define "open"}}<a href="{{end}}{{template "open"}})"), "no error");
  // Every call continues where the callee really ends, the second as the
  // first: a value after either lands in the href and is escaped as a URL.
  const std::string url_value =
      "{{. | _html_template_urlfilter | _html_template_urlnormalizer | _html_template_attrescaper}}";
  // The "> between the calls returns to element text, so both calls start in the same context and
  // keep the plain name "open".
  EXPECT_EQ(escaped(R"({{define "open"}}<a href="{{end}}{{template "open"}}{{.}}">{{template "open"}}{{.}}">)"),
            R"({{template "open"}})" + url_value + R"(">{{template "open"}})" + url_value + R"(">)");
  // "t" closes both the style value and its tag, so the quotes after the call are plain text and
  // the loop body ends in text, as it began. If the call were taken to end still inside the style
  // value, the first quote would close it and the second would stand where an attribute name
  // belongs, which is an error as in <p "x">.
  EXPECT_EQ(escaped(R"({{define "t"}}">{{end}}{{range .}}<p style="{{template "t"}}" ">{{end}})"),
            R"({{range .}}<p style="{{template "t$htmltemplate_stateCSS_delimDoubleQuote_attrStyle"}}" ">{{end}})");
}

}  // namespace
}  // namespace tmpl
