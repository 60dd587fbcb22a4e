// The parser: what parses (and into which trees), what is refused and where,
// trim markers and comments, literals, and the rules for names defined twice
// in one file.
#include <gtest/gtest.h>

#include "lib/tmpl/syntax/ast.h"
#include "lib/tmpl/syntax/parse.h"

namespace tmpl {
namespace {

// Renders the tree named "t" in its source form. The tree is looked up by name, since definitions
// in the source yield trees of their own. A parse failure comes back as text starting with "ERROR:
// ", so a failing table row shows the parser's message as the actual value.
std::string root_text(std::string_view src) {
  auto r = parse_file("t", src);
  if (!r) return "ERROR: " + r.error().message;
  for (const auto& t : *r) {
    if (t->name == "t") return to_string(*t->root);
  }
  return "no tree";
}

// The printed form is rebuilt from the tree, so it need not equal the source. Trim markers and
// comments vanish, raw strings come back quoted, and an else-if becomes an if nested in the else
// branch, which is why that row ends in two {{end}}. Number literals keep their spelling: 0x1F is
// not turned into 31.
TEST(Parse, NormalisedSourceForm) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"a {{- .x -}} b", "a{{.x}}b"},
      {"a {{-3}} b", "a {{-3}} b"},  // a dash without a space is a number
      {"a\n {{- /* c */ -}}\n b", "ab"},
      {"{{/* c */}}x{{- /* d */}} y", "x y"},
      {"{{.a.b | printf \"%d\" 1 | print}}", "{{.a.b | printf \"%d\" 1 | print}}"},
      {"{{$x := .a}}{{$x.b.c}}{{$.d}}", "{{$x := .a}}{{$x.b.c}}{{$.d}}"},
      {"{{(.a).b}}{{(print 1).c}}", "{{(.a).b}}{{(print 1).c}}"},
      {"{{if .a}}1{{else if .b}}2{{else}}3{{end}}", "{{if .a}}1{{else}}{{if .b}}2{{else}}3{{end}}{{end}}"},
      {"{{range $i, $e := .l}}{{break}}{{continue}}{{end}}", "{{range $i, $e := .l}}{{break}}{{continue}}{{end}}"},
      {"{{with .a}}x{{else}}y{{end}}", "{{with .a}}x{{else}}y{{end}}"},
      {"{{template \"x\"}}{{template `y` .}}", "{{template \"x\"}}{{template \"y\" .}}"},
      {"{{.a\n}}", "{{.a}}"},
      {"{{ 0x1F }}{{1_000}}{{'a'}}{{1e3}}{{-.5}}", "{{0x1F}}{{1_000}}{{'a'}}{{1e3}}{{-.5}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_text(c.src), c.want) << c.src;
}

TEST(Parse, RefusedWithLineOfTheFault) {
  struct Case {
    const char* src;
    const char* want;  // the whole message
  } cases[] = {
      {"{{.a", "template: t:1: unclosed action"},
      {"x\n{{.a}", "template: t:2: bad character U+007D '}'"},
      {"{{/* x }}", "template: t:1: unclosed comment"},
      {"{{/* x */ }}", "template: t:1: comment ends before closing delimiter"},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"{{`abc}}", "template: t:1: unterminated raw quoted string"},
      {"{{'ab'}}", "template: t:1: malformed character constant: 'ab'"},
      {"{{\"\\q\"}}", "template: t:1: invalid syntax"},
      {"{{1.x}}", "template: t:1: bad number syntax: \"1.x\""},
      {"{{1__0}}", "template: t:1: illegal number syntax: \"1__0\""},
      {"{{18446744073709551616}}", "template: t:1: integer overflow: \"18446744073709551616\""},
      {"{{nope}}", "template: t:1: function \"nope\" not defined"},
      {"{{.a )}}", "template: t:1: unexpected \")\" in command"},
      {"{{(.a}}", "template: t:1: unclosed left paren"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{if .a}}\n\n", "template: t:3: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{range $a, $b, $c := .l}}{{end}}", "template: t:1: too many declarations in range"},
      {"{{with $a, $b := .l}}{{end}}", "template: t:1: too many declarations in with"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{range .l}}{{else}}{{continue}}{{end}}", "template: t:1: {{continue}} outside {{range}}"},
      {"{{define \"x\"}}{{define \"y\"}}{{end}}{{end}}", "template: t:1: unexpected <define> in command"},
      {"{{template .a}}", "template: t:1: unexpected \".a\" in template clause"},
      {"{{if .a}}{{$y := 1}}{{end}}{{$y}}", "template: t:1: undefined variable \"$y\""},
      {"{{$x := 1}}{{define \"d\"}}{{$x}}{{end}}", "template: t:1: undefined variable \"$x\""},
      {"{{.a | 1}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{.a.}}", "template: t:1: unexpected <.> in operand"},
      {"{{\"x\".a}}", "template: t:1: unexpected . after term \"\\\"x\\\"\""},
      {"{{.a\"x\"}}", "template: t:1: bad character U+0022 '\"'"},
      {"{{@}}", "template: t:1: unexpected \"@\" in command"},
      {"{{with 1}}{{else with 2}}{{end}}", "template: t:1: unexpected <with> in else"},
      {"{{1i}}", "template: t:1: complex numbers are not supported: 1i"},
  };
  for (const auto& c : cases) {
    auto r = parse_file("t", c.src);
    // This has to be an ASSERT, because calling error() on a result that holds a value is
    // undefined. It leaves the whole test, so later rows do not run after such a failure.
    ASSERT_FALSE(r) << c.src;
    EXPECT_EQ(r.error().kind, ErrorKind::Parse);
    EXPECT_EQ(r.error().message, c.want) << c.src;
  }
}

// The inputs lie well to either side of kMaxParseDepth (1000): 5000 levels must be refused and 500
// accepted. Parentheses and control structures are tried separately.
TEST(Parse, NestingIsBounded) {
  // The parentheses balance, so depth is the only reason to refuse this input, and the message
  // must say so.
  std::string deep_parens = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  auto r = parse_file("t", deep_parens);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("nesting too deep"), std::string::npos);

  std::string ifs;
  for (int i = 0; i < 5000; ++i) ifs += "{{if 1}}";
  EXPECT_FALSE(parse_file("t", ifs));

  std::string ok;
  for (int i = 0; i < 500; ++i) ok += "{{if 1}}";
  ok += "x";
  for (int i = 0; i < 500; ++i) ok += "{{end}}";
  EXPECT_TRUE(parse_file("t", ok));
}

// Each row fills only the column that matches its kind; the other holds 0 and is not compared. A
// character constant is an Int with the value of its code point. In 0x1E2 the E is a hex digit,
// not an exponent: 256 + 224 + 2 = 482. A hex float takes a binary exponent after p, so 0x1.8p1 is
// 1.5 * 2 = 3.
TEST(Parse, NumberLiterals) {
  struct Case {
    const char* text;
    Kind kind;
    int64_t i;
    double f;
  } cases[] = {
      {"42", Kind::Int, 42, 0},       {"-0x10", Kind::Int, -16, 0},        {"0b101", Kind::Int, 5, 0},
      {"0o17", Kind::Int, 15, 0},     {"017", Kind::Int, 15, 0},           {"1_000", Kind::Int, 1000, 0},
      {"0x_1F", Kind::Int, 31, 0},    {"0x1E2", Kind::Int, 482, 0},        {"'a'", Kind::Int, 97, 0},
      {"'\\n'", Kind::Int, 10, 0},    {"'\\u00e9'", Kind::Int, 233, 0},    {"1e3", Kind::Float, 0, 1000},
      {".5", Kind::Float, 0, 0.5},    {"1.", Kind::Float, 0, 1},           {"0x1p4", Kind::Float, 0, 16},
      {"0x1.8p1", Kind::Float, 0, 3}, {"1_000.5", Kind::Float, 0, 1000.5},
  };
  for (const auto& c : cases) {
    auto r = parse_file("t", std::string("{{") + c.text + "}}");
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    // The file's own tree comes last in the result. The literal is the first argument of the first
    // command in its only action, and at() throws if the tree has another shape, where plain
    // indexing would be undefined.
    const auto& action = r->back()->root->nodes.at(0)->as<ActionNode>();
    const auto& n = action.pipe->cmds.at(0)->args.at(0)->as<NumberNode>();
    Value v = n.value();
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    // Exact equality is fine for the floats because each expected value in the table has an exact
    // binary representation.
    if (c.kind == Kind::Int)
      EXPECT_EQ(v.as_int(), c.i) << c.text;
    else
      EXPECT_EQ(v.as_float(), c.f) << c.text;
  }
}

TEST(Parse, StringLiteralsAreUnquoted) {
  auto r = parse_file("t", "{{\"a\\tb\\u00e9\\x41\\101\\\"\"}}{{`raw\r\nx`}}");
  ASSERT_TRUE(r);
  const auto& nodes = r->back()->root->nodes;
  // The expected text is split in two because a C++ hex escape takes in every hex digit that
  // follows, so the A's would otherwise be read as part of \xA9.
  EXPECT_EQ(nodes[0]->as<ActionNode>().pipe->cmds[0]->args[0]->as<StringNode>().text,
            "a\tb\xC3\xA9"
            "AA\"");
  // Carriage returns inside raw strings are dropped.
  EXPECT_EQ(nodes[1]->as<ActionNode>().pipe->cmds[0]->args[0]->as<StringNode>().text, "raw\nx");
}

// A define leaves nothing at its place in the file, while a block leaves a template call with its
// argument. Every tree records the file it came from in parse_name, whatever its own name is.
TEST(Parse, DefinitionsOfAFile) {
  auto r = parse_file("page.html", "top{{define \"a\"}}A{{end}}{{block \"b\" .}}B{{end}}");
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const auto& t : *r) names.push_back(t->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "page.html"}));
  EXPECT_EQ(to_string(*r->back()->root), "top{{template \"b\" .}}");
  for (const auto& t : *r) EXPECT_EQ(t->parse_name, "page.html");
}

TEST(Parse, SameNameTwiceInOneFile) {
  // A second non-empty body is an error; an empty one on either side gives way.
  auto dup = parse_file("t", "{{define \"x\"}}a{{end}}{{define \"x\"}}b{{end}}");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("multiple definition of template \"x\""), std::string::npos);

  // The second body is a space and a newline, so it is dropped without an error and the first body
  // stays.
  auto second_empty = parse_file("t", "{{define \"x\"}}a{{end}}{{define \"x\"}} \n{{end}}");
  ASSERT_TRUE(second_empty);
  EXPECT_EQ(to_string(*second_empty->front()->root), "a");

  auto first_empty = parse_file("t", "{{define \"x\"}} {{end}}{{define \"x\"}}b{{end}}");
  ASSERT_TRUE(first_empty);
  EXPECT_EQ(to_string(*first_empty->front()->root), "b");

  // The file's own text is a definition of its name too.
  EXPECT_FALSE(parse_file("t", "top{{define \"t\"}}x{{end}}"));
  // The file's own text is only white space here, so it gives way to the definition of "t" inside
  // it. One tree remains, not two.
  auto blank_top = parse_file("t", " \n{{define \"t\"}}x{{end}}\n");
  ASSERT_TRUE(blank_top);
  ASSERT_EQ(blank_top->size(), 1u);
  EXPECT_EQ(to_string(*blank_top->front()->root), "x");
}

TEST(Parse, EmptyMeansUnicodeWhiteSpaceAndComments) {
  // The result is used unchecked, so each source passed to this helper must parse.
  auto empty = [](std::string_view src) { return parse_file("t", src)->back()->is_empty(); };
  EXPECT_TRUE(empty(""));
  EXPECT_TRUE(empty(" \t\r\n{{/* c */}}\xC2\xA0\xE2\x80\x83\xE3\x80\x80"));  // NBSP, EM SPACE, ideographic
  EXPECT_FALSE(empty(" x "));
  // An action counts as content even when what it prints is the empty string.
  EXPECT_FALSE(empty("{{\"\"}}"));
  EXPECT_FALSE(empty("\xE2\x80\x8B"));  // zero-width space is not white space
}

// The copy is changed at two depths, in a pipeline inside the if and in the top-level text. Were
// any of these nodes shared between the trees, the change would also show in the original's
// printed form.
TEST(Parse, ClonesAreIndependent) {
  auto r = parse_file("t", "a{{if .x}}{{.y | print}}{{end}}");
  ASSERT_TRUE(r);
  auto copy = r->back()->clone();
  auto& pipe = *copy->root->nodes[1]->as<BranchNode>().list->nodes[0]->as<ActionNode>().pipe;
  auto cmd = std::make_unique<CommandNode>(Pos{});
  cmd->args.push_back(std::make_unique<IdentifierNode>(Pos{}, "esc"));
  pipe.cmds.push_back(std::move(cmd));
  copy->root->nodes[0]->as<TextNode>().text = "b";
  EXPECT_EQ(to_string(*copy->root), "b{{if .x}}{{.y | print | esc}}{{end}}");
  EXPECT_EQ(to_string(*r->back()->root), "a{{if .x}}{{.y | print}}{{end}}");
}

// Lines count from 1 and columns from 0. On the second line two spaces and "{{" fill columns 0 to
// 3, so ".x" is at 4. Node 2 is the single space between the actions, and the if is placed at its
// pipeline, not at its keyword.
TEST(Parse, PositionsCountBytesOnTheLine) {
  auto r = parse_file("t", "ab\n  {{.x}} {{if .y}}{{end}}");
  ASSERT_TRUE(r);
  const auto& nodes = r->back()->root->nodes;
  EXPECT_EQ(nodes[1]->pos.line, 2);
  EXPECT_EQ(nodes[1]->pos.col, 4);   // the ".x" after "  {{"
  EXPECT_EQ(nodes[3]->pos.col, 14);  // the ".y" of the if
}

}  // namespace
}  // namespace tmpl
