// Large pages against the memory ceiling (cmd/web/settings.h): readers that
// take a large page slowly hold neither a worker nor a database session,
// so ordinary pages go on as usual; and many requests for a huge article at
// once (a huge article, a crowded day) are all served while resident memory
// stays within the ceiling and a stated margin.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "tests/fault/fault_support.h"
#include "tests/fault/load.h"

namespace fault {
namespace {

// One article of `megabytes` MB of plain text (nothing to escape), today.
void add_article(int id, const char* slug, int megabytes) {
  auto db = support::Database::open();
  ASSERT_TRUE(db) << db.error();
  char sql[512];
  std::snprintf(sql, sizeof sql,
                "insert into articles (id, title, content, slug, original_url, source_id, created_at)"
                " values (%d, 'Velik clanak', repeat('abcdefghij', %d * 104858), '%s',"
                " 'https://arhiv.example.org/%d', 1, now())",
                id, megabytes, slug, id);
  auto r = db->exec(sql);
  ASSERT_TRUE(r) << r.error();
}

bool readable(const Client& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Memory, SlowReadersOfALargePageHoldNoWorker) {
  ASSERT_GE(raise_open_file_limit(4096), 1024u);
  ASSERT_TRUE(fill_articles("2022-03-13", 3, 18));
  add_article(5000, "velik", 10);
  auto counter = SessionCounter::open();
  ASSERT_TRUE(counter) << counter.error();
  auto svc = Service::start();
  ASSERT_TRUE(svc) << svc.error();

  // As many slow readers as there are workers, each with a tiny window.
  constexpr int kReaders = static_cast<int>(web::kWorkerThreads);
  std::vector<Client> readers;
  for (int i = 0; i < kReaders; ++i) {
    auto c = Client::connect(support::kServicePort, 4096);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->send("GET /5000/velik HTTP/1.1\r\nHost: x\r\n\r\n"));
    readers.push_back(std::move(*c));
  }
  // Every page is rendered (its first bytes wait for its reader) and no
  // database session is held for any of them.
  const auto sent = Clock::now();
  bool rendered =
      eventually([&] { return std::all_of(readers.begin(), readers.end(), readable) && counter->count() == 0; }, 12s);
  const double rendered_s = seconds(Clock::now() - sent);
  ASSERT_TRUE(rendered) << "sessions still open: " << counter->count()
                        << ", pages begun: " << std::count_if(readers.begin(), readers.end(), readable) << " of "
                        << kReaders << "; rss " << (counts_of((*svc)->pid()).rss_kb >> 10) << " MB";

  LoadOptions o;
  o.connections = 4;
  o.threads = 2;
  o.targets = {"/dan/2022-03-14", "/20/clanak-20", "/"};
  o.duration = 2s;
  const LoadResult ordinary = run_load(o);
  const long sessions_meanwhile = counter->count();
  std::printf(
      "memory: %d slow readers of a 10 MB page, all rendered after %.2f s with no session held; "
      "ordinary pages meanwhile: %s\n",
      kReaders, rendered_s, ordinary.summary().c_str());
  EXPECT_EQ(ordinary.failed(), 0);
  EXPECT_EQ(ordinary.non200(), 0);
  EXPECT_GT(ordinary.requests, 0);
  EXPECT_LE(sessions_meanwhile, o.connections) << "only the ordinary pages hold sessions";

  // The slow readers still get their whole pages, before the write deadline.
  std::vector<std::future<std::size_t>> bodies;
  bodies.reserve(readers.size());
  for (Client& c : readers) {
    bodies.push_back(std::async(std::launch::async, [&c] {
      auto a = c.read_answer(false, 20s);
      return a && a->status == 200 ? a->body.size() : 0;
    }));
  }
  int whole = 0;
  for (auto& b : bodies) whole += b.get() > (10u << 20);
  EXPECT_EQ(whole, kReaders);
}

// A day of `rows` long articles (about 4.3 kB each), all listed.
void add_crowded_day(const char* day, int rows) {
  auto db = support::Database::open();
  ASSERT_TRUE(db) << db.error();
  char sql[1024];
  std::snprintf(
      sql, sizeof sql,
      "insert into articles (id, title, content, slug, original_url, source_id, created_at)"
      " select 100000 + k, 'Guzva ' || k, repeat('Dugacak tekst o dogadjajima dana, sa <b>detaljima</b>. ', 80) || k,"
      " 'guzva-' || k, 'https://arhiv.example.org/' || k, 1 + k %% 3,"
      " '%s'::timestamptz + k * interval '10 seconds' from generate_series(1, %d) as k",
      day, rows);
  auto r = db->exec(sql);
  ASSERT_TRUE(r) << r.error();
}

// Many requests at once for one large page, each larger than the ceiling
// divided among them: every one is served in full, and resident memory
// stays within the ceiling, the idle process and the margin.
struct CeilingCase {
  const char* what;
  const char* path;
  int clients;
  std::size_t min_body;
};

class Ceiling : public ::testing::TestWithParam<CeilingCase> {};

TEST_P(Ceiling, ManyLargePagesAtOnceStayWithinIt) {
  const CeilingCase& c = GetParam();
  ASSERT_TRUE(fill_articles("2022-03-13", 3, 18));
  add_article(6000, "ogroman", 50);
  add_crowded_day("2022-03-10", 5500);
  auto svc = Service::start();
  ASSERT_TRUE(svc) << svc.error();
  Service& web = **svc;
  const long idle_kb = settled_counts(web.pid()).rss_kb;

  // The margin: past the ceiling only the eldest request may go, by its own
  // rows and answer; then the listings' shelf of blocks (32 MB) and the
  // allocator's slack. Without listings of their own memory, a crowded
  // day's records stayed behind in every allocator arena that had held
  // them, and the peak came to about 1 GB here.
  constexpr long kMarginKb = 160L << 10;
  const long limit_kb = idle_kb + static_cast<long>(web::kMemoryBudget >> 10) + kMarginKb;

  Sampler rss([&] { return counts_of(web.pid()).rss_kb; }, 20ms);
  std::vector<std::future<std::pair<int, std::size_t>>> answers;
  answers.reserve(static_cast<std::size_t>(c.clients));
  const auto t0 = Clock::now();
  for (int i = 0; i < c.clients; ++i) {
    answers.push_back(std::async(std::launch::async, [&c] {
      auto a = support::request(support::kServicePort, "GET", c.path, {}, 60s);
      return a ? std::pair{a->status, a->body.size()} : std::pair{0, std::size_t{0}};
    }));
  }
  int served = 0;
  for (auto& f : answers) {
    auto [status, size] = f.get();
    served += status == 200 && size > c.min_body;
  }
  const double took = seconds(Clock::now() - t0);
  rss.stop();
  std::printf(
      "memory: %d requests for %s in %.1f s, %d served whole; resident %ld MB idle, "
      "peak %ld MB (ceiling %zu MB + margin %ld MB)\n",
      c.clients, c.what, took, served, idle_kb >> 10, rss.max() >> 10, web::kMemoryBudget >> 20, kMarginKb >> 10);
  EXPECT_EQ(served, c.clients);
  if (!kSanitizedBuild) {
    EXPECT_LT(rss.max(), limit_kb);
  }
  EXPECT_TRUE(web.alive());
}

INSTANTIATE_TEST_SUITE_P(Memory, Ceiling,
                         ::testing::Values(CeilingCase{"a 50 MB article", "/6000/ogroman", 16, 50u << 20},
                                           CeilingCase{"a day of 5,500 long articles", "/dan/2022-03-10", 64,
                                                       1u << 20}),
                         [](const auto& info) { return info.index == 0 ? "HugeArticle" : "CrowdedDay"; });

}  // namespace
}  // namespace fault
