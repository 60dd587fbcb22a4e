// Overload: a thousand keep-alive clients asking for a day page as fast as it
// is answered. Every answer must be a 200 (no database refusals such as
// "too many clients"), the database sessions the service opens must stay
// within what the server admits, resident memory must not grow with the
// number of requests, and everything must return to its idle counts after.
// KW_FAULT_LONG=1 runs it for 60 s instead of 10 s.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/fault/fault_support.h"
#include "tests/fault/load.h"

namespace fault {
namespace {

constexpr const char* kDayPage = "/dan/2022-03-14";
// The service's worker pool: each worker holds at most one database session
// at a time.
constexpr long kWorkers = web::kWorkerThreads;

TEST(Overload, ThousandKeepAliveClientsOnADayPage) {
  ASSERT_GE(raise_open_file_limit(8192), 2048u) << "the driver needs a descriptor per client";
  ASSERT_TRUE(fill_articles("2022-03-13", 3, 18));
  auto counter = SessionCounter::open();
  ASSERT_TRUE(counter) << counter.error();
  const long admitted = counter->admitted();
  ASSERT_GT(admitted, kWorkers) << "the cluster admits fewer sessions than the service has workers";

  ServiceOptions so;
  so.open_files = 8192;
  auto svc = Service::start(so);
  ASSERT_TRUE(svc) << svc.error();
  Service& web = **svc;
  auto warm = get(kDayPage);
  ASSERT_TRUE(warm) << warm.error();
  ASSERT_EQ(warm->status, 200) << warm->body;
  ASSERT_TRUE(eventually([&] { return counter->count() == 0; }, 5s));
  const ProcessCounts idle = settled_counts(web.pid());

  const auto duration = long_runs() ? 60s : 10s;
  Sampler sessions([&] { return counter->count(); }, 50ms);
  Sampler processes([&] { return counter->processes(); }, 20ms);
  Sampler rss([&] { return counts_of(web.pid()).rss_kb; }, 250ms);
  LoadOptions o;
  // A sanitized service answers several times slower; a thousand clients
  // would then wait in the queue past the write deadline, which the service
  // meets by closing, as it should. Fewer clients keep the check meaningful.
  o.connections = kSanitizedBuild ? 200 : 1000;
  o.targets = {kDayPage};
  o.duration = duration;
  o.threads = 8;
  LoadResult r = run_load(o);
  sessions.stop();
  processes.stop();
  rss.stop();

  std::printf("overload: %d keep-alive clients on %s for %lld s: %s\n", o.connections, kDayPage,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()),
              r.summary().c_str());
  std::printf(
      "overload: peak database sessions %ld in pg_stat_activity, %ld server processes with those still "
      "authenticating (workers %ld, server admits %ld); resident memory idle %ld KiB, peak %ld KiB\n",
      sessions.max(), processes.max(), kWorkers, admitted, idle.rss_kb, rss.max());
  for (const auto& [body, n] : r.bodies) std::printf("overload: %ld answers with body: %s\n", n, body.c_str());

  EXPECT_GT(r.requests, o.connections);
  EXPECT_EQ(r.non200(), 0);
  EXPECT_EQ(r.failed(), 0);
  // One session per busy worker; a finished request's server process may
  // linger a moment while it exits, hence the small margin. The bound that
  // matters is the server's.
  EXPECT_LE(processes.max(), kWorkers + 8);
  EXPECT_LT(processes.max(), admitted);
  EXPECT_GT(processes.max(), 0) << "the sampler saw no sessions at all";

  // Memory: bounded, and not growing with the requests served. The first
  // quarter of the run sets the level the last quarter must stay near.
  auto samples = rss.samples();
  ASSERT_GE(samples.size(), 8u);
  long early = 0, late = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i < samples.size() / 4) early = std::max(early, samples[i].second);
    if (i >= samples.size() * 3 / 4) late = std::max(late, samples[i].second);
  }
  std::printf("overload: resident memory first quarter %ld KiB, last quarter %ld KiB\n", early, late);
  if (!kSanitizedBuild) {
    EXPECT_LT(rss.max(), idle.rss_kb + 256 * 1024);
    EXPECT_LT(late, early + 32 * 1024);
  }

  // Afterwards: no database session, descriptor or thread left behind.
  EXPECT_TRUE(eventually([&] { return counter->count() == 0; }, 10s)) << counter->count() << " sessions left";
  EXPECT_TRUE(eventually([&] { return counts_of(web.pid()).fds == idle.fds; }, 10s))
      << "descriptors idle " << idle.fds << ", now " << counts_of(web.pid()).fds;
  EXPECT_EQ(counts_of(web.pid()).threads, idle.threads);
  auto after = get(kDayPage);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->status, 200);
  EXPECT_TRUE(web.alive());
}

}  // namespace
}  // namespace fault
