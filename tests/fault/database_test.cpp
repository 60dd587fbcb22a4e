// Database faults under traffic: the server stopped and started again, and
// the server frozen (every process stopped with SIGSTOP). Requests that need
// the database may fail only while it is unavailable, and then get their
// error answer before their write deadline; the router's own answers never wait for it; the
// service recovers by itself and keeps no descriptor, thread or database
// session from the episode. KW_FAULT_LONG=1 freezes for 30 s instead of 20 s.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/fault/fault_support.h"
#include "tests/fault/load.h"

namespace fault {
namespace {

constexpr auto kWriteDeadline = web::kWriteTimeout;

// Pages that read the database, with their status when it is unavailable:
// the article page reports every failure to read its article as a 404.
struct Page {
  const char* target;
  int failure_status;
};
const Page kPages[] = {{"/dan/2022-03-14", 500}, {"/20/clanak-20", 404}, {"/", 500}};

std::vector<std::string> page_targets() {
  std::vector<std::string> v;
  for (const Page& p : kPages) v.emplace_back(p.target);
  return v;
}

class DatabaseFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fill_articles("2022-03-13", 3, 18));
    auto c = SessionCounter::open();
    ASSERT_TRUE(c) << c.error();
    counter_.emplace(std::move(*c));
    auto svc = Service::start();
    ASSERT_TRUE(svc) << svc.error();
    web_ = std::move(*svc);
    for (const Page& p : kPages) {
      auto r = get(p.target);
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->status, 200) << p.target << ": " << r->body;
    }
    ASSERT_TRUE(eventually([&] { return counter_->count() == 0; }, 5s));
    idle_ = settled_counts(web_->pid());
  }

  void TearDown() override {
    // The cluster is shared: whatever happened, it must be up for the next test.
    if (support::cluster("pid") != 0) support::cluster("start");
  }

  // Nothing of the episode is left: no database session of the service, and
  // the descriptors and threads it had when idle.
  void expect_back_to_idle() {
    EXPECT_TRUE(eventually([&] { return counter_->count() == 0; }, 15s)) << counter_->count() << " sessions left";
    EXPECT_TRUE(eventually([&] { return counts_of(web_->pid()).fds == idle_.fds; }, 10s))
        << "descriptors idle " << idle_.fds << ", now " << counts_of(web_->pid()).fds;
    EXPECT_EQ(counts_of(web_->pid()).threads, idle_.threads);
    EXPECT_TRUE(web_->alive());
    std::printf("database: idle again: %d descriptors, %d threads, %ld sessions\n", counts_of(web_->pid()).fds,
                counts_of(web_->pid()).threads, counter_->count());
  }

  std::optional<SessionCounter> counter_;
  std::unique_ptr<Service> web_;
  ProcessCounts idle_;
};

TEST_F(DatabaseFaults, StoppedAndStartedDuringLoad) {
  LoadOptions o;
  o.connections = 16;
  o.targets = page_targets();
  o.duration = 12s;
  o.record_each = true;
  LoadResult r;
  std::thread load([&] { r = run_load(o); });

  std::this_thread::sleep_for(3s);
  const auto stopping = Clock::now();
  int stopped = support::cluster("stop");
  std::this_thread::sleep_for(3s);
  const auto starting = Clock::now();
  int started = support::cluster("start");
  const auto up = Clock::now();
  // The first request once the server is back succeeds.
  std::vector<int> first_after;
  for (const Page& p : kPages) {
    auto a = get(p.target);
    first_after.push_back(a ? a->status : 0);
  }
  load.join();
  ASSERT_EQ(stopped, 0);
  ASSERT_EQ(started, 0);

  long before = 0, during = 0, after = 0, failed_during = 0;
  int misplaced = 0;
  for (const RequestSample& s : r.samples) {
    const Page& page = kPages[s.target];
    if (s.done < stopping || s.sent > up) {
      (s.done < stopping ? before : after)++;
      if (s.status != 200 && misplaced++ < 5) {
        ADD_FAILURE() << page.target << " answered " << s.status << " while the database was up ("
                      << seconds(s.sent - stopping) << " s after the stop began)";
      }
      continue;
    }
    ++during;
    if (s.status != 200) {
      ++failed_during;
      EXPECT_EQ(s.status, page.failure_status) << page.target;
    }
  }
  std::printf("database stop/start: stop took %.1f s, start %.1f s; %s\n", seconds(starting - stopping - 3s),
              seconds(up - starting), r.summary().c_str());
  std::printf("database stop/start: %ld answers before the stop, %ld overlapping it (%ld failed), %ld after\n", before,
              during, failed_during, after);
  for (const auto& [body, n] : r.bodies) {
    std::string line = body;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::printf("database stop/start: %ld answers with: %s\n", n, line.c_str());
  }
  EXPECT_EQ(r.failed(), 0) << "every request gets an answer";
  EXPECT_GT(before, 0);
  EXPECT_GT(failed_during, 0) << "the stop went unnoticed";
  EXPECT_GT(after, 0);
  EXPECT_EQ(first_after, std::vector<int>(std::size(kPages), 200));
  expect_back_to_idle();
}

TEST_F(DatabaseFaults, FrozenServer) {
  const auto frozen_for = long_runs() ? 30s : 20s;
  auto freeze = ClusterFreeze::freeze(std::chrono::duration_cast<std::chrono::seconds>(frozen_for + 30s));
  ASSERT_TRUE(freeze) << freeze.error();
  const auto frozen = Clock::now();

  // More database requests than there are workers, one per connection.
  LoadOptions o;
  o.connections = 96;
  o.max_requests = 96;
  o.targets = page_targets();
  o.duration = frozen_for;
  o.request_timeout = kWriteDeadline + 10s;
  o.record_each = true;
  LoadResult r;
  std::thread load([&] { r = run_load(o); });

  // The router's answers need no database and keep coming at once.
  double slowest_ms = 0;
  int router_answers = 0, wrong = 0;
  while (Clock::now() - frozen < frozen_for - 1s) {
    for (auto [target, status] : {std::pair{"/nema/ovoga", 404}, std::pair{"/dan/x/.", 301}}) {
      auto t0 = Clock::now();
      auto a = get(target, 5s);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      slowest_ms = std::max(slowest_ms, ms);
      ++router_answers;
      if (!a || a->status != status) ++wrong;
    }
    std::this_thread::sleep_for(200ms);
  }
  load.join();
  const auto thawing = Clock::now();
  (*freeze)->thaw();
  auto first = get("/dan/2022-03-14");
  const double recovered_ms = std::chrono::duration<double, std::milli>(Clock::now() - thawing).count();

  double longest = 0;
  long answered = 0, dropped = 0;
  for (const RequestSample& s : r.samples) {
    longest = std::max(longest, seconds(s.done - s.sent));
    (s.status == 0 ? dropped : answered)++;
    EXPECT_NE(s.status, 200) << "an answer from a frozen database";
    if (s.status != 0) {
      EXPECT_EQ(s.status, kPages[s.target].failure_status);
    }
  }
  std::printf("database freeze: %.0f s; %d router answers meanwhile, slowest %.1f ms, %d wrong\n", seconds(frozen_for),
              router_answers, slowest_ms, wrong);
  std::printf(
      "database freeze: %zu page requests: %ld answered with an error, %ld closed without an answer, "
      "longest %.2f s (write deadline %lld s); first page after the thaw: %d in %.1f ms\n",
      r.samples.size(), answered, dropped, longest, static_cast<long long>(kWriteDeadline.count()),
      first ? first->status : 0, recovered_ms);
  for (const auto& [why, n] : r.failures) std::printf("database freeze: %ld without answer: %s\n", n, why.c_str());
  for (const auto& [body, n] : r.bodies) {
    std::string line = body;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::printf("database freeze: %ld answers with: %s\n", n, line.c_str());
  }

  EXPECT_EQ(wrong, 0);
  EXPECT_LT(slowest_ms, 1000.0);
  EXPECT_EQ(r.samples.size(), 96u);
  // Every page request gets its error answer, and before its write
  // deadline: a frozen database never ends in a silent close.
  EXPECT_EQ(dropped, 0) << "page requests closed without an answer";
  EXPECT_EQ(r.failed(), 0);
  EXPECT_LT(longest, seconds(kWriteDeadline));
  for (const auto& [body, n] : r.bodies) EXPECT_EQ(body, "the database did not answer in time\n");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 200) << first->body;
  for (const Page& p : kPages) {
    auto a = get(p.target);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 200) << p.target;
  }
  expect_back_to_idle();
}

}  // namespace
}  // namespace fault
