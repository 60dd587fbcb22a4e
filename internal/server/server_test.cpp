/*
 * Tests start-up from files on disk to the finished route table: finding and cleaning template
 * paths, building a set from them, and matching paths to pages. Tests on made-up files lay them
 * out in a temporary directory and pass Captured's descriptor as the output, which keeps the
 * "Template found" lines off standard output and lets them be compared. The test of the site's own
 * templates reads web/tpl and web/data relative to the working directory, so it must run from the
 * directory that holds web.
 */
#include "internal/server/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/server/pages.h"
#include "internal/server/template_files.h"
#include "lib/tmpl/sink.h"
#include "tests/support/temp_dir.h"

namespace server {
namespace {

// What a call wrote to its output descriptor.
class Captured {
 public:
  Captured() : f_(std::tmpfile()) {}
  ~Captured() { std::fclose(f_); }
  int fd() const { return ::fileno(f_); }
  // Rewinds first, since the writes left the shared file offset at the end; reading to the end
  // puts it back there for later writes.
  std::string text() const {
    std::string out;
    ::lseek(fd(), 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  std::FILE* f_;
};

TEST(TemplateFiles, EachDirectoryInByteOrderOnlyNamesEndingInHtml) {
  support::TempDir t;
  // Names at the edges of the rule: ".html" has exactly the five characters needed, while "xhtml"
  // has five but no dot. In byte order '.' (0x2e) comes before 'Z' (0x5a), 'a' (0x61) and the
  // two-byte letter (0xc5).
  for (const char* name : {"b.html", "a.html", ".html", "Z.html", "\xc5\xbe.html", "notes.HTML", "page.html.bak",
                           "x.htm", "html", "xhtml"}) {
    t.write(std::string("tpl/") + name, "x");
  }
  t.mkdir("tpl/sub.html");  // taken: the entry's kind is not examined
  t.write("data/c.html");
  Captured out;
  // The missing directory and the plain file cannot be listed and add nothing, while "tpl/." and
  // "data//" must come out cleaned in the paths.
  auto paths =
      find_template_files({t.path("tpl/."), t.path("missing"), t.path("tpl/a.html"), t.path("data//")}, out.fd());
  std::string tpl = t.path("tpl"), data = t.path("data");
  std::vector<std::string> want = {tpl + "/.html",    tpl + "/Z.html",        tpl + "/a.html", tpl + "/b.html",
                                   tpl + "/sub.html", tpl + "/\xc5\xbe.html", data + "/c.html"};
  EXPECT_EQ(paths, want);
  std::string lines;
  for (const auto& p : want) lines += "Template found:  " + p + "\n";
  EXPECT_EQ(out.text(), lines);
}

TEST(TemplateFiles, PathsAreCleanedLexically) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "a/b/../../.." the first two ".." remove b and a, and the third finds nothing left to
  // remove, so it stays. In "/../a.html" it is dropped, as nothing lies above the root.
  for (Case c : {Case{"./web/tpl/a.html", "web/tpl/a.html"}, Case{"web//tpl/./a.html", "web/tpl/a.html"},
                 Case{"web/tpl/../data/c.html", "web/data/c.html"}, Case{"../x/../y.html", "../y.html"},
                 Case{"/../a.html", "/a.html"}, Case{"a/b/../../..", ".."}, Case{"", "."}, Case{"./", "."},
                 Case{"/", "/"}, Case{"//x//", "/x"}}) {
    EXPECT_EQ(clean_file_path(c.in), c.out) << c.in;
  }
}

// Returns a failure as "error: ..." text, so that a comparison with the expected page fails and
// shows the reason.
std::string run(const tmpl::Set& set, const std::string& name, const tmpl::Map& data = {}) {
  tmpl::StringSink sink;
  auto r = set.execute(name, tmpl::Value::map_ref(&data), sink);
  if (!r) return "error: " + r.error().message;
  return sink.out;
}

TEST(GetTemplates, LaterDirectoriesOverrideEarlierNonEmptyDefinitions) {
  support::TempDir t;
  t.write("tpl/a.html", R"({{define "homeHTML"}}<h1>{{template "name"}}</h1>{{template "foot"}}{{end}})");
  t.write("tpl/b.html", R"({{define "name"}}prvi{{end}}{{define "foot"}}<p>stari</p>{{end}})");
  // Here "drugi" replaces "prvi", but foot holds only whitespace and a comment, which counts as
  // empty and leaves the earlier "stari" paragraph in place.
  t.write("data/over.html", "{{define \"name\"}}drugi{{end}}{{define \"foot\"}} {{/* blank */}}\n{{end}}");
  Captured out;
  auto set = getTemplates({t.path("tpl"), t.path("data")}, out.fd());
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(run(**set, "homeHTML"), "<h1>drugi</h1><p>stari</p>");
  // Every file is also a template of its own base name.
  EXPECT_EQ(run(**set, "b.html"), "");
}

TEST(GetTemplates, TheSetIsBuiltWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> dirs;
    const char* error_has;
  };
  // The second case pairs a good a.html with a bad b.html, since one bad file must cost the whole
  // set. The directory in the last case passes the search, which looks at names only, and fails
  // when it is read.
  const Case cases[] = {
      {"nothing found", {{"tpl/a.htm", "x"}, {"tpl/b.HTML", "x"}}, {}, "no template files found"},
      {"a name defined twice with content in one file",
       {{"tpl/a.html", R"({{define "homeHTML"}}ok{{end}})"},
        {"tpl/b.html", R"({{define "x"}}1{{end}}{{define "x"}}2{{end}})"}},
       {},
       "x"},
      {"a template that does not parse", {{"tpl/a.html", "{{define \"homeHTML\"}}{{.title}"}}, {}, "a.html"},
      {"a directory named like a template", {{"tpl/a.html", "ok"}}, {"tpl/sub.html"}, "sub.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir t;
    for (const auto& [p, text] : c.files) t.write(p, text);
    for (const auto& d : c.dirs) t.mkdir(d);
    Captured out;
    auto set = getTemplates({t.path("tpl")}, out.fd());
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().message.find(c.error_has), std::string::npos) << set.error().message;
  }
}

TEST(GetTemplates, TheSitesOwnTemplatesBuild) {
  Captured out;
  auto set = getTemplates({"web/tpl", "web/data"}, out.fd());
  ASSERT_TRUE(set) << set.error().message;
  tmpl::Map data;
  // The & and < must come out escaped in the heading checked below.
  data["title"] = tmpl::Value::text_ref("Naslov & <b>");
  data["articles"] = tmpl::Value::list(tmpl::List{});
  data["previous"] = tmpl::Value::text_ref("/dan/2022-03-13");
  data["next"] = tmpl::Value::text_ref("/");
  std::string page = run(**set, "homeHTML", data);
  EXPECT_EQ(page.substr(0, 15), "<!DOCTYPE html>") << page;
  EXPECT_NE(page.find("<h1 dir=\"auto\">Naslov &amp; &lt;b&gt;</h1>"), std::string::npos);
}

// The route table the service runs: which page each path reaches, and the
// path variables the page's handler is given.
TEST(CreateRoutes, SendsEachPathToItsPageWithItsVariables) {
  using PageHandler = void (*)(http::ResponseWriter&, http::Request&);
  using Vars = std::vector<std::pair<std::string, std::string>>;
  auto routes = CreateRoutes();
  ASSERT_TRUE(routes) << routes.error().message;
  EXPECT_EQ(routes->size(), page_routes().size());
  struct Case {
    const char* path;
    PageHandler handler;  // nullptr: no route (the router answers 404)
    Vars vars;
  };
  // Variables reach the handler as raw text: "not-a-date" still matches, and "007" keeps its
  // zeros. "/12/" fails for want of a slug, and "/12abc/x" because the digit pattern must cover
  // the whole segment.
  const Case cases[] = {
      {"/", rootHandler, {}},
      {"/dan/2022-03-14", dailyArticlesHandler, {{"date", "2022-03-14"}}},
      {"/dan/not-a-date", dailyArticlesHandler, {{"date", "not-a-date"}}},
      {"/1234/some-slug", articleHandler, {{"id", "1234"}, {"slug", "some-slug"}}},
      {"/007/dan", articleHandler, {{"id", "007"}, {"slug", "dan"}}},
      {"/12/Å¾ a", articleHandler, {{"id", "12"}, {"slug", "Å¾ a"}}},
      {"/dan/2022-03-14/", nullptr, {}},
      {"/dan/", nullptr, {}},
      {"/dan", nullptr, {}},
      {"/12/", nullptr, {}},
      {"/12abc/x", nullptr, {}},
      {"/12/a/b", nullptr, {}},
      {"/favicon.ico", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Vars vars;
    const http::Handler* handler = routes->find(c.path, &vars);
    if (c.handler == nullptr) {
      EXPECT_EQ(handler, nullptr);
      continue;
    }
    ASSERT_NE(handler, nullptr);
    // target() gives null unless the stored callable is exactly this function pointer type, so
    // that is checked before the pointers are compared.
    const PageHandler* target = handler->target<PageHandler>();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(*target, c.handler);
    EXPECT_EQ(vars, c.vars);
  }
}

}  // namespace
}  // namespace server
