// Execution of the language without escaping (text semantics), and the
// template set: what each construct prints against a small data fixture,
// which errors stop execution and what was written before them, records and
// their field cache, limits, output failures, and concurrent first use.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/tmpl/tmpl.h"

namespace tmpl {
namespace {

// Reached only through the getters in kItemType, which cast an untyped pointer back to Item. A
// record value must therefore pair &kItemType with the address of an Item.
struct Item {
  int64_t id;
  std::string name;
};

// Holds the same two members as Item in the opposite order, so reading one through the other's
// getters would misinterpret memory instead of giving a wrong but valid answer.
struct Other {
  std::string name;
  int64_t id;
};

// The order of the entries is visible in output: printing items[1] gives "{2 two}" and "%+v" of
// items[0] gives "{ID:1 Name:one}". The type name also appears in error messages and in the "%T"
// case, so renaming or reordering here changes expected strings in the tables below.
const RecordType kItemType{
    "test.Item",
    {{"ID", [](const void* p) { return Value::integer(static_cast<const Item*>(p)->id); }},
     {"Name", [](const void* p) { return Value::text_ref(static_cast<const Item*>(p)->name); }}}};
// The same field names in another order: a cached index must not leak across types.
const RecordType kOtherType{
    "test.Other",
    {{"Name", [](const void* p) { return Value::text_ref(static_cast<const Other*>(p)->name); }},
     {"ID", [](const void* p) { return Value::integer(static_cast<const Other*>(p)->id); }}}};

// Shared fixture. GoogleTest builds a new instance for each TEST_F, so every test starts from the
// same data. The records in `data` point into the instance itself, which ties them to its
// lifetime.
class Exec : public testing::Test {
 public:
  // The key "zz" is left out on purpose: cases use .zz for a missing key and .n for a key that is
  // present but nil. "w" holds a float that prints as "3" yet cannot be compared with the integer
  // 3. The keys of "m" are listed out of order so that the expected "A, b, k" shows that maps are
  // printed and ranged over in sorted order.
  Exec() {
    data = Map{
        {"a", Value::integer(1)},
        {"s", Value::string("str")},
        {"e", Value::string("")},
        {"f", Value::floating(2.5)},
        {"w", Value::floating(3.0)},
        {"t", Value::boolean(true)},
        {"n", Value::nil()},
        {"l", Value::list({Value::integer(1), Value::string("x"), Value::nil()})},
        {"ln", Value::list({Value::integer(3), Value::integer(1), Value::integer(2)})},
        {"m", Value::map(Map{{"k", Value::string("v")}, {"b", Value::integer(2)}, {"A", Value::integer(0)}})},
        {"empty", Value::list(List{})},
        {"html", Value::string("<b>", Kind::HTML)},
        {"items", Value::list({Value::record(&kItemType, &items[0]), Value::record(&kItemType, &items[1])})},
        {"mixed", Value::list({Value::record(&kItemType, &items[0]), Value::record(&kOtherType, &other)})},
    };
  }

  // An empty `err` means success. `out` is meaningful in both outcomes, because text written
  // before an execution error is kept.
  struct Result {
    std::string out;
    std::string err;
  };

  // Parses a new set on each call, so no state carries over between cases. `entry` is the name of
  // the template to run.
  Result run(const std::vector<SourceFile>& files, std::string_view entry, bool escaped = false) {
    auto set = Set::parse(files);
    // The "PARSE: " prefix keeps a parse failure from matching an expected execution message, so a
    // case that expects an execution error also proves that its source parsed.
    if (!set) return {"", "PARSE: " + set.error().message};
    StringSink sink;
    auto r = escaped ? set->execute(entry, Value::map_ref(&data), sink)
                     : set->execute_text(entry, Value::map_ref(&data), sink);
    return {sink.out, r ? "" : r.error().message};
  }
  // The file name "t" is what appears as "t:1:6" and as executing "t" in the expected messages.
  Result run(std::string_view src) { return run({SourceFile("t", std::string(src))}, "t"); }

  // Declared before `data`, so these are initialised before the constructor takes their addresses
  // and are destroyed after the values that point to them.
  Item items[2] = {{1, "one"}, {2, "two"}};
  Other other{"other", 9};
  Map data;
};

// Some rows need tracing. With .ln = 3, 1, 2, the continue/break row prints 3, skips 1 and leaves
// the loop at 2, giving "3". The "2252" row prints 2 after the assignment, then 2 because the
// loop's last assignment reaches the outer $x, then 5 from the $x declared inside `with`, then 2
// again because that inner $x has ended. The recursive "r" row prints "abc", "bc" and "c", giving
// "abcbcc".
TEST_F(Exec, Constructs) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"{{.a}} {{.s}} {{.f}} {{.w}} {{.t}} {{.l}} {{.m}}", "1 str 2.5 3 true [1 x <nil>] map[A:0 b:2 k:v]"},
      {"[{{.n}}] [{{.zz}}] [{{.zz.deeper}}] [{{index .l 2}}] [{{print .zz}}]",
       "[<no value>] [<no value>] [<no value>] [<no value>] [<nil>]"},
      {"{{.m.k}} {{$.a}} {{(.m).b}} {{.a | print 2}} {{\"y\" | printf \"%s-%s\" \"x\"}}", "v 1 2 2 1 x-y"},
      {"{{if .e}}1{{else if .empty}}2{{else if .m}}3{{end}} {{if not .n}}nil{{end}}", "3 nil"},
      {"{{with .s}}{{.}}{{end}} {{with .e}}x{{else}}none{{end}} {{with $v := .a}}{{$v}}{{.}}{{end}}", "str none 11"},
      {"{{range .l}}[{{.}}]{{end}} {{range $i, $e := .ln}}{{$i}}{{$e}}{{end}} {{range $k, $v := "
       ".m}}{{$k}}={{$v}};{{end}}",
       "[1][x][<no value>] 031122 A=0;b=2;k=v;"},
      {"{{range .empty}}x{{else}}empty{{end}} {{range .zz}}x{{else}}missing{{end}} {{range 3}}{{.}}{{end}} "
       "{{range 0}}x{{else}}zero{{end}}",
       "empty missing 012 zero"},
      {"{{range .ln}}{{if eq . 1}}{{continue}}{{end}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "3"},
      {"{{range .ln}}<{{range $.ln}}{{if eq . 1}}{{break}}{{end}}{{.}}{{end}}>{{end}}", "<3><3><3>"},
      // := declares, = assigns, also from inside a loop; body variables end with the body.
      {"{{$x := 1}}{{$x = 2}}{{$x}}{{range .ln}}{{$x = .}}{{end}}{{$x}}{{with .a}}{{$x := 5}}{{$x}}{{end}}{{$x}}",
       "2252"},
      {"{{define \"sub\"}}<{{.}}|{{$}}>{{end}}{{template \"sub\" .s}}{{template \"sub\"}}{{block \"b\" "
       ".a}}[{{.}}]{{end}}",
       "<str|str><<no value>|<no value>>[1]"},
      {"{{define \"r\"}}{{if .}}{{.}}{{template \"r\" (slice . 1)}}{{end}}{{end}}{{template \"r\" \"abc\"}}", "abcbcc"},
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} {{or 0 .e}} {{and .zz .zz.x}} {{or .a .zz.x.y}}",
       "0 2 x  <no value> 1"},
      {"{{eq .a 1}} {{eq .a 2 3 1}} {{eq .s \"str\"}} {{ne .s \"x\"}} {{lt .a 2}} {{le .f 2.5}} {{gt .s \"abc\"}} "
       "{{ge -7 -7}} {{eq .n nil}} {{eq .zz nil}} {{eq .n 1}} {{eq .html \"<b>\"}}",
       "true true true true true true true true true true false true"},
      {"{{len .s}} {{len .l}} {{len .m}} {{index .l 1}} {{index .m \"k\"}} {{index .s 0}} {{slice .s 1}} "
       "{{slice .s 1 2}} {{slice .l 1}} {{slice .l 0 1 2}}",
       "3 3 3 x v 115 tr t [x <nil>] [1]"},
      {"{{html \"<a href='x'>&\"}} {{js \"it's <b>\\n\"}} {{urlquery \"a b&c=d/é\"}} {{html .zz}} {{.zz | urlquery}}",
       "&lt;a href=&#39;x&#39;&gt;&amp; it\\'s \\u003Cb\\u003E\\u000A a+b%26c%3Dd%2F%C3%A9 &lt;no value&gt; "
       "%3Cno+value%3E"},
      // DEL stays raw; invisible and separator runes become \u escapes.
      {"{{js \"a\x7f"
       "b\u00a0c\u2028d\u00ade\"}}",
       "a\x7f"
       "b\\u00A0c\\u2028d\\u00ADe"},
      {"{{print 1 2 \"a\" 3}} {{println 1 \"a\"}}{{printf \"%05.1f|%x\" 3.14159 255}}", "1 2a3 1 a\n003.1|ff"},
      {"{{range .items}}{{.ID}}:{{.Name}};{{end}} {{range .mixed}}{{.ID}}-{{.Name}};{{end}}",
       "1:one;2:two; 1-one;9-other;"},
      {"{{index .items 1}} {{printf \"%+v\" (index .items 0)}} {{printf \"%T\" (index .items 0)}}",
       "{2 two} {ID:1 Name:one} test.Item"},
      {"{{9223372036854775807}} {{-9223372036854775808}} {{1e3}} {{0x1F}} {{'a'}} {{.5}}",
       "9223372036854775807 -9223372036854775808 1000 31 97 0.5"},
  };
  for (const auto& c : cases) {
    Result r = run(c.src);
    // These are non-fatal checks with the source streamed in, so one failing row identifies itself
    // and the remaining rows still run.
    EXPECT_EQ(r.err, "") << c.src;
    EXPECT_EQ(r.out, c.want) << c.src;
  }
}

// Columns in the messages count from zero and point at the failing node. In "ab{{.s.x}}cd" the
// reported 6 is the dot before x, not the start of the action. Changing the text ahead of the
// failing node in a row means recomputing its column.
TEST_F(Exec, ErrorsStopWithWhatWasWritten) {
  struct Case {
    const char* src;
    // The ".Nope" row shows why this is checked separately: the first pass prints ID 1 and then
    // fails, so "1" stays written and the second item is never reached.
    const char* out;  // written before the error
    const char* err;  // the whole message
  } cases[] = {
      {"ab{{.s.x}}cd", "ab", "template: t:1:6: executing \"t\" at <.s.x>: can't evaluate field x in type string"},
      {"{{.n.x}}", "", "template: t:1:4: executing \"t\" at <.n.x>: nil pointer evaluating interface {}.x"},
      {"{{.a 1}}", "", "template: t:1:2: executing \"t\" at <.a>: a is not a method but has arguments"},
      {"{{.a | .s}}", "", "template: t:1:7: executing \"t\" at <.s>: s is not a method but has arguments"},
      {"{{range .items}}{{.ID}}{{.Nope}}{{end}}", "1",
       "template: t:1:25: executing \"t\" at <.Nope>: can't evaluate field Nope in type test.Item"},
      {"{{index .l 5}}", "",
       "template: t:1:2: executing \"t\" at <index .l 5>: error calling index: index out of range: 5"},
      {"{{index .m 1}}", "",
       "template: t:1:2: executing \"t\" at <index .m 1>: error calling index: value has type int; should be string"},
      {"{{eq .w 3}}", "",
       "template: t:1:2: executing \"t\" at <eq .w 3>: error calling eq: incompatible types for comparison"},
      {"{{lt .zz 1}}", "",
       "template: t:1:2: executing \"t\" at <lt .zz 1>: error calling lt: invalid type for comparison"},
      {"{{eq .l .l}}", "",
       "template: t:1:2: executing \"t\" at <eq .l .l>: error calling eq: non-comparable type []interface {}"},
      {"{{len .zz}}", "", "template: t:1:2: executing \"t\" at <len .zz>: error calling len: len of untyped nil"},
      {"{{len 3}}", "", "template: t:1:2: executing \"t\" at <len 3>: error calling len: len of type int"},
      {"{{slice .s 2 1}}", "",
       "template: t:1:2: executing \"t\" at <slice .s 2 1>: error calling slice: invalid slice index: 2 > 1"},
      {"{{not 1 2}}", "", "template: t:1:2: executing \"t\" at <not 1 2>: wrong number of args for not: want 1 got 2"},
      {"{{and}}", "", "template: t:1:2: executing \"t\" at <and>: wrong number of args for and: want at least 1 got 0"},
      {"{{1 2}}", "", "template: t:1:2: executing \"t\" at <1>: can't give argument to non-function 1"},
      {"{{nil}}", "", "template: t:1:2: executing \"t\" at <nil>: nil is not a command"},
      {"{{9223372036854775808}}", "",
       "template: t:1:2: executing \"t\" at <9223372036854775808>: 9223372036854775808 overflows int"},
      {"x{{range .s}}y{{end}}", "x", "template: t:1:9: executing \"t\" at <.s>: range can't iterate over str"},
      {"{{range $i, $e := 3}}{{end}}", "",
       "template: t:1:8: executing \"t\" at <$i, $e := 3>: can't use $i, $e := 3 to iterate over more than one "
       "variable"},
      {"{{template \"nope\"}}", "",
       "template: t:1:11: executing \"t\" at <{{template \"nope\"}}>: no such template \"nope\""},
      {"{{$x = 1}}", "", "template: t:1:2: executing \"t\" at <$x>: undefined variable: $x"},
  };
  for (const auto& c : cases) {
    Result r = run(c.src);
    EXPECT_EQ(r.out, c.out) << c.src;
    EXPECT_EQ(r.err, c.err) << c.src;
  }
}

// .l has three elements, and each pass calls "item" with .ln, whose index 1 is 1, giving "<1>"
// three times. The last call passes the empty string, so "<" is written before the index fails.
// The message must name a.html and "item", where the failing node stands, not the entry template
// b.html.
TEST_F(Exec, ErrorInCalledTemplateNamesIt) {
  Result r = run({SourceFile("a.html", "{{define \"item\"}}<{{index . 1}}>{{end}}"),
                  SourceFile("b.html", "{{range .l}}{{template \"item\" $.ln}}{{end}}{{template \"item\" .e}}")},
                 "b.html");
  EXPECT_EQ(r.out, "<1><1><1><");
  EXPECT_EQ(r.err,
            "template: a.html:1:20: executing \"item\" at <index . 1>: error calling index: index out of range: 1");
}

TEST_F(Exec, CalledTemplateSeesOnlyItsOwnVariables) {
  // The callee's "$x = " must not reach the caller's $x.
  Result r = run({SourceFile("t", "{{define \"d\"}}{{$x = 2}}{{end}}{{$x := 1}}{{template \"d\"}}{{$x}}")}, "t");
  // Nothing is printed because the error in "d" ends the caller too, before its own {{$x}} runs.
  // The message has no "PARSE: " prefix, so the undefined variable is found at run time.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "template: t:1:16: executing \"d\" at <$x>: undefined variable: $x");
}

TEST_F(Exec, RecursionIsBounded) {
  Result r = run("{{define \"a\"}}x{{template \"a\" .}}{{end}}{{template \"a\" .}}");
  EXPECT_NE(r.err.find("exceeded maximum template depth"), std::string::npos) << r.err;
  EXPECT_FALSE(r.out.empty());
  // Only the character is checked, not how many were written, since the depth reached may be set
  // by the stack available and not by kMaxExecDepth.
  EXPECT_EQ(r.out.find_first_not_of('x'), std::string::npos);
  // A run on a thread with a small stack stops on its stack budget instead of overflowing it.
  struct Job {
    // A pthread entry function takes a single void*, so the fixture and the slot for the result
    // travel together in this struct.
    Exec* self;
    std::string err;
  } job{this, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // std::thread has no way to choose a stack size, which is why this part uses pthreads directly.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  // Each round goes through an `if`, a `with` and a template call, so nested
                  // control structures use up the budget along with the calls. The error is only
                  // stored here and is checked on the test's own thread.
                  j->err = j->self
                               ->run(
                                   "{{define \"a\"}}{{if 1}}{{with 2}}{{template \"a\"}}{{end}}{{end}}{{end}}"
                                   "{{template \"a\"}}")
                               .err;
                  return nullptr;
                },
                &job),
            0);
  // `job` lives in this stack frame, so the thread has to finish before the frame ends. The join
  // also makes the thread's write to job.err visible to the check below.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_NE(job.err.find("exceeded maximum template depth"), std::string::npos) << job.err;
}

// A deadline stops whatever the template does, with an execution error
// and the output so far; the shapes below would otherwise run for hours.
// A template that finishes in time is not affected by one.
TEST_F(Exec, DeadlineStopsAnyTemplate) {
  // Every source prints "a" first and then nothing more, which lets one check cover the output of
  // all of them. The shapes differ in where the time goes: an empty body, nested loops (100000
  // cubed is 10^15 inner passes), control structures without output, recursion, and function calls
  // in a declaration. In the recursive one, $ grows by one dot per level and calls stop at length
  // 6, so it is only seven levels deep but makes 100^6 = 10^12 calls at the last level.
  const char* endless[] = {
      "a{{range 9000000000000000000}}{{end}}",
      "a{{range 100000}}{{range 100000}}{{range 100000}}{{end}}{{end}}{{end}}",
      "a{{range 100000000000}}{{if $.t}}{{with $.s}}{{end}}{{end}}{{end}}",
      // recursion through templates, shallow enough never to reach the depth bound
      R"(a{{template "r" ""}}{{define "r"}}{{range 100}}{{if lt (len $) 6}}{{template "r" (printf "%s." $)}}{{end}}{{end}}{{end}})",
      "a{{range 9000000000000000000}}{{$x := printf \"%d\" . | len | print}}{{end}}",
  };
  for (bool escaped : {false, true}) {
    for (const char* src : endless) {
      SCOPED_TRACE(src);
      auto set = Set::parse(std::vector<SourceFile>{SourceFile("t", src)});
      ASSERT_TRUE(set) << set.error().message;
      ExecLimits limits;
      // Set after parsing and immediately before execution, so the 20 ms are not spent on parsing.
      limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      StringSink sink;
      auto r = escaped ? set->execute("t", Value::map_ref(&data), sink, limits)
                       : set->execute_text("t", Value::map_ref(&data), sink, limits);
      // Fatal on purpose: calling error() on an std::expected that holds a value is undefined
      // behaviour, so the checks below may run only after a failure.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Exec);
      EXPECT_NE(r.error().message.find("execution time limit exceeded"), std::string::npos) << r.error().message;
      // Output produced before the deadline must reach the sink even though it is far smaller than
      // one full piece.
      EXPECT_EQ(sink.out, "a");
    }
  }
  auto set = Set::parse(std::vector<SourceFile>{SourceFile("t", "{{range 3}}{{.}}{{end}}")});
  ASSERT_TRUE(set);
  ExecLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  StringSink sink;
  EXPECT_TRUE(set->execute("t", Value::map_ref(&data), sink, limits));
  EXPECT_EQ(sink.out, "012");
}

TEST_F(Exec, FailingSinkStopsExecution) {
  struct Refusing final : Sink {
    bool write(std::string_view b) override {
      // Counts bytes offered, not accepted, so `seen` shows how far execution went before it
      // noticed the refusal.
      seen += b.size();
      return false;
    }
    std::size_t seen = 0;
  };
  auto set = Set::parse(std::vector<SourceFile>{SourceFile("t", "{{range 100000}}0123456789{{end}}")});
  ASSERT_TRUE(set);
  Refusing sink;
  auto r = set->execute_text("t", Value::map_ref(&data), sink);
  ASSERT_FALSE(r);
  // A refused write has its own kind, which lets a caller tell a broken output from a fault in the
  // template.
  EXPECT_EQ(r.error().kind, ErrorKind::Output);
  // A full run would offer 100000 * 10 = 1000000 bytes, so staying below a tenth of that shows the
  // loop was abandoned.
  EXPECT_LT(sink.seen, 100000u);  // stopped at the first refused piece
}

TEST_F(Exec, LargeOutputArrivesInPieces) {
  struct Counting final : Sink {
    bool write(std::string_view b) override {
      ++writes;
      largest = std::max(largest, b.size());
      total += b.size();
      return true;
    }
    std::size_t writes = 0, largest = 0, total = 0;
  };
  auto set = Set::parse(std::vector<SourceFile>{SourceFile("t", "{{range 100000}}0123456789{{end}}")});
  ASSERT_TRUE(set);
  Counting sink;
  ASSERT_TRUE(set->execute_text("t", Value::map_ref(&data), sink));
  // The exact total shows that no piece is lost or repeated at a boundary, including the last,
  // partly filled one. With pieces of at most 16384 bytes, 1000000 bytes take at least 62 writes,
  // so the floor of 10 below is a loose one.
  EXPECT_EQ(sink.total, 1000000u);
  EXPECT_GT(sink.writes, 10u);
  EXPECT_LE(sink.largest, 16384u);
}

TEST_F(Exec, SetRules) {
  // "x" is defined twice and the later file wins, even for the call made in the earlier file,
  // because calls are resolved by name across the set. "y" is also defined twice, but its second
  // body holds only spaces and a comment, so it does not replace the first.
  std::vector<SourceFile> files{
      SourceFile("web/tpl/a.html", "{{define \"x\"}}first{{end}}{{define \"y\"}}keep{{end}}[{{template \"x\"}}]"),
      SourceFile("web/data/b.html", "{{define \"x\"}}second{{end}}{{define \"y\"}} {{/* only a comment */}} {{end}}"),
  };
  auto set = Set::parse(files);
  ASSERT_TRUE(set);
  // Files are known by their last path component, and names come back sorted. b.html is listed
  // although it contains nothing but definitions.
  EXPECT_EQ(set->names(), (std::vector<std::string>{"a.html", "b.html", "x", "y"}));
  EXPECT_TRUE(set->contains("a.html"));
  EXPECT_FALSE(set->contains("web/tpl/a.html"));
  StringSink out;
  ASSERT_TRUE(set->execute_text("a.html", Value::map_ref(&data), out));
  ASSERT_TRUE(set->execute_text("y", Value::map_ref(&data), out));
  // Both executions append to the same sink, so "[second]" and "keep" are joined.
  EXPECT_EQ(out.out, "[second]keep");

  // One bad file fails the whole set.
  files.emplace_back("c.html", "{{nope}}");
  auto bad = Set::parse(files);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "template: c.html:1: function \"nope\" not defined");
}

TEST_F(Exec, EscapedExecution) {
  // In "p", .html has Kind::HTML and passes through as markup, while .s is plain text. In "bad",
  // one branch ends in the URL's path and the other after "?", so the escaping that .s needs would
  // depend on the branch taken. The template is refused as a whole, although .t is true and only
  // one branch would run.
  std::vector<SourceFile> files{
      SourceFile("p", "<p title=\"{{.s}}\">{{.html}}{{range .items}}<i>{{.Name}}</i>{{end}}</p>"),
      SourceFile("bad", "<a href=\"{{if .t}}/x{{else}}/y?{{end}}{{.s}}\">x</a>")};
  auto set = Set::parse(files);
  ASSERT_TRUE(set);
  StringSink out;
  ASSERT_TRUE(set->execute("p", Value::map_ref(&data), out));
  EXPECT_EQ(out.out, "<p title=\"str\"><b><i>one</i><i>two</i></p>");

  StringSink none;
  auto missing = set->execute("nope", Value::map_ref(&data), none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Missing);
  auto refused = set->execute("bad", Value::map_ref(&data), none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Escape);
  // The refusal is remembered, not recomputed into a different answer.
  auto again = set->execute("bad", Value::map_ref(&data), none);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, refused.error().message);
  // One sink serves all three failing calls. It stays empty because a missing name and an escaping
  // refusal are both reported before any output, unlike execution errors.
  EXPECT_EQ(none.out, "");
}

TEST_F(Exec, ConcurrentFirstUseEscapesOnceAndAgrees) {
  // The set must not be executed before the threads start, or the first use would no longer be
  // contended.
  auto set = Set::parse(std::vector<SourceFile>{
      SourceFile("p", "{{range .items}}<a href=\"/{{.ID}}/{{.Name}}\" title=\"{{.Name}}\">{{.Name}}</a>{{end}}")});
  ASSERT_TRUE(set);
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes only its own element and the vector never
  // reallocates while they run.
  std::vector<std::string> outs(kThreads);
  // Acts as a starting gate: each thread adds itself and then yields until all eight have arrived,
  // so that their first execute calls overlap as closely as possible.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop changes it while threads are already running. The
    // rest is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int k = 0; k < 50; ++k) {
        StringSink s;
        // A thread that fails on its first pass leaves its slot empty, and the comparison after
        // the join then reports it.
        if (!set->execute("p", Value::map_ref(&data), s)) return;
        outs[i] = s.out;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outs)
    EXPECT_EQ(o, "<a href=\"/1/one\" title=\"one\">one</a><a href=\"/2/two\" title=\"two\">two</a>");
}

}  // namespace
}  // namespace tmpl
