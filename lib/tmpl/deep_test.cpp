// Templates nested or chained as deep as the engine allows, and deeper:
// parsing, escaping and execution either succeed or stop with their own
// error; none of them may overflow the stack.
//
// Every case runs on a thread with an 8 MiB stack, the usual size of a
// thread's stack, whatever the limits of the shell running the test. With
// AddressSanitizer frames are several times larger: there the nesting the
// parser accepts must still parse and escape, while execution may instead
// stop at its stack bound with its depth error.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/tmpl/syntax/parse.h"
#include "lib/tmpl/tmpl.h"

#if defined(__SANITIZE_ADDRESS__)
#define KW_INSTRUMENTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KW_INSTRUMENTED 1
#endif
#endif
#ifndef KW_INSTRUMENTED
#define KW_INSTRUMENTED 0
#endif

namespace tmpl {
namespace {

constexpr std::size_t kThreadStack = 8 * 1024 * 1024;
constexpr std::string_view kTooDeep = "exceeded maximum template depth";

// Runs `fn` to its end on a new thread with a stack of kThreadStack bytes.
void on_thread_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kThreadStack), 0);
  pthread_t thread;
  auto start = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Outcome {
  bool parsed = false;
  std::string out;
  std::optional<Error> err;  // of parsing, or of the execution
};

Outcome render(const std::string& text) {
  Outcome r;
  std::vector<SourceFile> files{SourceFile("page.html", text)};
  auto set = Set::parse(files);
  if (!set) {
    r.err = set.error();
    return r;
  }
  r.parsed = true;
  Map data{{"x", Value::string("a<b")}, {"no", Value::boolean(false)}, {"l", Value::list({Value::integer(1)})}};
  StringSink sink;
  auto done = set->execute("page", Value::map_ref(&data), sink);
  r.out = std::move(sink.out);
  if (!done) r.err = done.error();
  return r;
}

// Execution either wrote `want` or, where frames are instrumented, stopped at
// the stack bound with the depth error and nothing worse.
void expect_rendered(const Outcome& r, const std::string& want) {
  ASSERT_TRUE(r.parsed) << r.err->message;
  if (KW_INSTRUMENTED && r.err && r.err->kind == ErrorKind::Exec &&
      r.err->message.find(kTooDeep) != std::string::npos) {
    return;
  }
  ASSERT_FALSE(r.err) << r.err->message;
  EXPECT_EQ(r.out, want);
}

// One shape of nesting, `depth` levels deep, around "y".
struct Nesting {
  const char* name;
  std::function<std::string(int depth)> text;
  std::string want;  // what the deepest allowed nesting prints
};

std::vector<Nesting> nestings() {
  auto around = [](const std::string& open, const std::string& close) {
    return
        [open, close](int n) { return "{{define \"page\"}}" + repeat(open, n) + "y" + repeat(close, n) + "{{end}}"; };
  };
  return {
      {"parentheses",
       [](int n) { return "{{define \"page\"}}{{" + repeat("(", n) + ".x" + repeat(")", n) + "}}{{end}}"; }, "a&lt;b"},
      {"if", around("{{if .x}}", "{{end}}"), "y"},
      {"with", around("{{with $.x}}", "{{end}}"), "y"},
      {"range", around("{{range $.l}}", "{{end}}"), "y"},
      {"block",
       [](int n) {
         std::string s = "{{define \"page\"}}";
         for (int i = 0; i < n; ++i) s += "{{block \"b" + std::to_string(i) + "\" .}}";
         return s + "y" + repeat("{{end}}", n) + "{{end}}";
       },
       "y"},
      {"else if",
       [](int n) {
         return "{{define \"page\"}}{{if .no}}" + repeat("{{else if .no}}", n - 1) + "{{else}}y{{end}}{{end}}";
       },
       "y"},
      {"if, with, range and parentheses",
       [](int n) {
         std::string s = "{{define \"page\"}}";
         const std::string levels[] = {"{{if $.x}}", "{{with $.x}}", "{{range $.l}}"};
         for (int i = 0; i < n - 1; ++i) s += levels[i % 3];
         return s + "{{($.x)}}" + repeat("{{end}}", n - 1) + "{{end}}";
       },
       "a&lt;b"},
  };
}

TEST(Deep, NestingTheParserAcceptsParsesEscapesAndRuns) {
  for (const Nesting& shape : nestings()) {
    SCOPED_TRACE(shape.name);
    on_thread_stack([&] { expect_rendered(render(shape.text(kMaxParseDepth)), shape.want); });
  }
}

TEST(Deep, DeeperNestingIsAParseError) {
  for (const Nesting& shape : nestings()) {
    for (int depth : {kMaxParseDepth + 1, 100 * kMaxParseDepth}) {
      SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(depth));
      on_thread_stack([&] {
        Outcome r = render(shape.text(depth));
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err->kind, ErrorKind::Parse);
        EXPECT_EQ(r.err->message, "template: page.html:1: template nesting too deep");
      });
    }
  }
}

// d0 calls d1 calls ... d<n>; `call` is how d<i> calls d<i+1>, with %d for
// i+1; the last one prints "end".
std::string chain(int n, std::string_view entry, std::string_view call) {
  std::string s = "{{define \"page\"}}" + std::string(entry) + "{{end}}";
  for (int i = 0; i < n; ++i) {
    std::string body(call);
    body.replace(body.find("%d"), 2, std::to_string(i + 1));
    s += "{{define \"d" + std::to_string(i) + "\"}}" + body + "{{end}}";
  }
  return s + "{{define \"d" + std::to_string(n) + "\"}}end{{end}}";
}

TEST(Deep, TemplateCallChainsEscapeAndRun) {
  constexpr int kN = 8000;
  struct Case {
    const char* name;
    std::string entry;
    std::string call;
    std::string want;
  };
  const Case cases[] = {
      // Every call in text: each template escaped once, under its own name.
      {"in text", "<p>{{template \"d0\" .}}</p>", "<b>{{.x}}</b>{{template \"d%d\" .}}",
       "<p>" + repeat("<b>a&lt;b</b>", kN) + "end</p>"},
      // Every call inside a quoted attribute: a chain of copies escaped for it.
      {"in an attribute", "<p title=\"{{template \"d0\" .}}\">", "{{.x}} {{template \"d%d\" .}}",
       "<p title=\"" + repeat("a&lt;b ", kN) + "end\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_thread_stack([&] { expect_rendered(render(chain(kN, c.entry, c.call)), c.want); });
  }
}

TEST(Deep, CallsBeyondTheExecutionDepthStopWithAnError) {
  const std::string chained = chain(3 * kMaxExecDepth, "{{template \"d0\" .}}", "{{template \"d%d\" .}}");
  const std::string endless = "{{define \"page\"}}x{{template \"page\" .}}{{end}}";
  for (const std::string* text : {&chained, &endless}) {
    on_thread_stack([&] {
      Outcome r = render(*text);
      ASSERT_TRUE(r.parsed) << r.err->message;
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->kind, ErrorKind::Exec);
      EXPECT_NE(r.err->message.find(kTooDeep), std::string::npos) << r.err->message;
    });
  }
}

}  // namespace
}  // namespace tmpl
