// The service's failure paths end to end: no template set, a template that
// fails after the page has begun, the database stopped and restarted, and a
// refused login. Each case runs its own service process.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/support/database.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

namespace {

using support::Service;
using support::TempDir;

const std::regex kDatedLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+\n)");

std::unique_ptr<Service> start_or_fail(const std::filesystem::path& dir, const std::vector<std::string>& env = {}) {
  auto p = Service::start(dir, env);
  if (!p) {
    ADD_FAILURE() << p.error();
    return nullptr;
  }
  return std::move(*p);
}

// Without a usable template set the service still serves: pages answer 500
// with a fixed text, the router's own answers are unchanged, and start-up
// said why on standard error in one dated line.
TEST(TemplateSet, ServiceRunsWithoutOne) {
  struct Setup {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* stdout_text;
  };
  const Setup setups[] = {
      {"no directories", {}, ""},
      {"only non-matching names", {{"web/tpl/notes.HTML", "x"}, {"web/data/page.html.bak", "x"}}, ""},
      {"a name defined twice in one file",
       {{"web/tpl/a.html", "{{define \"homeHTML\"}}A{{end}}"},
        {"web/tpl/b.html", "{{define \"articleHTML\"}}1{{end}}{{define \"articleHTML\"}}2{{end}}"}},
       "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/b.html\n"},
      {"a directory named like a template",
       {{"web/tpl/a.html", "{{define \"homeHTML\"}}A{{end}}"}, {"web/data/sub.html/keep", ""}},
       "Template found:  web/tpl/a.html\nTemplate found:  web/data/sub.html\n"},
  };
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    for (const auto& [path, content] : s.files) dir.write(path, content);
    auto web = start_or_fail(dir.path());
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->stdout_text(), s.stdout_text);
    std::string err = web->stderr_text();
    EXPECT_TRUE(std::regex_match(err, kDatedLine)) << err;

    for (const char* page : {"/", "/dan/2022-03-14", "/dan/2022-1-05", "/7/x"}) {
      SCOPED_TRACE(page);
      auto r = support::get(page);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->body, "templates are not available\n");
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
    auto missing = support::get("/a/b/c");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "404 page not found\n");
    auto redirect = support::get("/dan/x/.");
    ASSERT_TRUE(redirect) << redirect.error();
    EXPECT_EQ(redirect->status, 301);
    EXPECT_EQ(redirect->header("Location"), "/dan/x");
    EXPECT_TRUE(web->alive());
  }
}

// A render that fails after output began keeps status 200 and the page's
// headers; the error text and a line feed follow what was written, both
// when the page was still buffered and when it had already gone out.
TEST(Render, FailureAfterThePageBeganFollowsThePartialPage) {
  struct Case {
    const char* name;
    size_t filler;
  };
  for (Case c : {Case{"buffered", 100}, Case{"streamed", 5000}}) {
    SCOPED_TRACE(c.name);
    std::string page = "<!DOCTYPE html>\n<p>" + std::string(c.filler, 'x') + "</p>\n";
    TempDir dir;
    // .previous is a short text: index 100 of it fails while executing.
    dir.write("web/tpl/page.html", "{{define \"homeHTML\"}}" + page + "{{index .previous 100}}tail{{end}}");
    auto web = start_or_fail(dir.path());
    ASSERT_NE(web, nullptr);
    auto r = support::get("/dan/2022-03-14");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(r->has_header("X-Content-Type-Options"));
    ASSERT_GT(r->body.size(), page.size() + 1);
    EXPECT_EQ(r->body.substr(0, page.size()), page);
    std::string message = r->body.substr(page.size());
    EXPECT_EQ(message.find("tail"), std::string::npos);
    EXPECT_EQ(message.back(), '\n');
    EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
    EXPECT_TRUE(web->alive());
  }
}

// Starts the cluster again however the test ends.
struct ClusterRestarter {
  ~ClusterRestarter() {
    if (support::cluster("start") != 0) ADD_FAILURE() << "scripts/pg-cluster start failed";
  }
};

TEST(Database, StoppedServerGives500And404ThenRecovers) {
  auto web = start_or_fail(support::source_dir());
  ASSERT_NE(web, nullptr);
  auto before = support::get("/");
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ(before->status, 200);
  {
    ClusterRestarter restart;
    ASSERT_EQ(support::cluster("stop"), 0);
    struct Case {
      const char* path;
      int status;
    };
    std::string connection_error;
    for (Case c : {Case{"/", 500}, Case{"/dan/2022-03-14", 500}, Case{"/101/prvi-naslov", 404}}) {
      SCOPED_TRACE(c.path);
      auto r = support::get(c.path);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      ASSERT_GT(r->body.size(), 1u);
      EXPECT_EQ(r->body.back(), '\n');
      // The client's own connection error, the same on every page.
      if (connection_error.empty()) connection_error = r->body;
      EXPECT_EQ(r->body, connection_error);
    }
    EXPECT_NE(connection_error.find("5432"), std::string::npos) << connection_error;
    // A bad date is refused before any database work.
    auto bad = support::get("/dan/2022-1-05");
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_EQ(bad->status, 404);
    EXPECT_EQ(bad->body.substr(0, 13), "parsing time ");
    EXPECT_TRUE(web->alive());
  }
  // Back up: the very next request is served normally.
  auto after = support::get("/");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->header("Content-Type"), "text/html; charset=utf-8");
}

TEST(Database, RefusedLoginGives500OnListingsAnd404OnArticles) {
  auto web = start_or_fail(support::source_dir(),
                           {"KALENDOWEB_DB_PASSWORD=not-the-password", "KALENDOWEB_DB_PASSWORD_FILE=", "PGPASSWORD="});
  ASSERT_NE(web, nullptr);
  struct Case {
    const char* path;
    int status;
  };
  for (Case c : {Case{"/", 500}, Case{"/dan/2022-03-14", 500}, Case{"/101/prvi-naslov", 404}}) {
    SCOPED_TRACE(c.path);
    auto r = support::get(c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find("password authentication failed for user \"kalendo\""), std::string::npos) << r->body;
  }
}

}  // namespace
