// No render outlives its request: a page whose template loops for ever
// writing nothing still gets its answer by the request's write deadline,
// with the execution error after what was written, and the workers it held
// serve the next requests. Runs the real service on a template set of its
// own and the real database.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "cmd/web/settings.h"
#include "internal/server/render.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Service;
using support::TempDir;

TEST(RenderDeadline, EndlessLoopsEndByTheDeadlineAndFreeTheirWorkers) {
  TempDir dir;
  // homeHTML writes its first bytes, then ranges over an integer no render
  // could finish; articleHTML is an ordinary page.
  dir.write("web/tpl/home.html",
            "{{define \"homeHTML\"}}<p>{{.title}}</p>"
            "{{range 9000000000000000000}}{{range 10}}{{end}}{{end}}tail{{end}}");
  dir.write("web/tpl/article.html", "{{define \"articleHTML\"}}<p>{{.title}}</p>{{end}}");
  auto started = Service::start(dir.path());
  ASSERT_TRUE(started) << started.error();
  auto web = std::move(*started);

  // As many looping requests as there are workers: without a bound every
  // worker would be held for good and no later request would be served.
  constexpr unsigned kRequests = web::kWorkerThreads;
  const auto t0 = Clock::now();
  std::vector<std::future<std::expected<support::Response, std::string>>> pages;
  for (unsigned i = 0; i < kRequests; ++i) {
    pages.push_back(std::async(std::launch::async, [] { return support::get("/dan/2022-03-14", 40s); }));
  }
  for (auto& f : pages) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    const std::string page = "<p>Zarnik na dan 2022-03-14</p>";
    ASSERT_GT(r->body.size(), page.size());
    EXPECT_EQ(r->body.substr(0, page.size()), page);
    EXPECT_NE(r->body.find("execution time limit exceeded\n"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("tail"), std::string::npos);
  }
  // Each answer came by its request's write deadline, and the loop ran
  // until shortly before it.
  const auto took = Clock::now() - t0;
  EXPECT_LT(took, web::kWriteTimeout + 2s);
  EXPECT_GT(took, web::kWriteTimeout - server::kRenderMargin - 2s);

  // The workers are free again: another page is served at once.
  const auto t1 = Clock::now();
  auto next = support::get("/101/prvi-naslov", 10s);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->status == 200 || next->status == 404) << next->status;
  EXPECT_LT(Clock::now() - t1, 5s);
  EXPECT_TRUE(web->alive());
}

}  // namespace
