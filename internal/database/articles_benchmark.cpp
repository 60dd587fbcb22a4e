// The store's operations against plain libpq doing the same reads in the same
// run, on the test cluster (scripts/pg-cluster start; KALENDOWEB_DB_PASSWORD).
// The rows live in a schema of their own (kw_bench), put first on the search
// path of every connection, so the shared articles table is left alone.
//
//   build/articles_benchmark
#include <libpq-fe.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/database/articles.h"

namespace {

using namespace std::chrono;

// Must equal the number of rows setup() inserts, since both listing benchmarks stop with an error
// on any other count.
constexpr int kRowsPerDay = 50;
// The day of the rows' timestamps in setup() and of the date parameters in day_listing_libpq;
// change them together.
constexpr year_month_day kDay = 2022y / March / 14;

// PQfinish is due even for a connection that failed to open, so the handle is owned before its
// status is looked at.
struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Result = std::unique_ptr<PGresult, ResultClearer>;

// A failure to get the configured password is treated as having no password.
std::string conninfo() { return database::psql_info(database::configured_password().value_or(std::nullopt)); }

bool setup() {
  Conn c(PQconnectdb(conninfo().c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "articles_benchmark: %s", PQerrorMessage(c.get()));
    return false;
  }
  // Sent in one PQexec, the statements form a single transaction and the result is that of the
  // last one, or of the first that failed, so one status check covers them all. Dropping the
  // schema first clears what an interrupted run left. The stamps run from 00:20 (g = 1) to 16:40
  // UTC (g = 50), so all rows fall on kDay when the connection's time zone is UTC or up to seven
  // hours ahead.
  Result r(PQexec(c.get(),
                  "set client_min_messages = warning;"
                  "drop schema if exists kw_bench cascade;"
                  "create schema kw_bench;"
                  "create table kw_bench.articles (like public.articles including all);"
                  "insert into kw_bench.articles select g, 'Naslov ' || g, repeat('Sadrzaj clanka. ', 40) || "
                  "E'\\n' || g, 'clanak-' || g, 'https://example.com/' || g, g % 4, "
                  "'2022-03-14 00:00:00+00'::timestamptz + g * interval '20 minutes' "
                  "from generate_series(1, 50) g;"
                  "analyze kw_bench.articles;"));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "articles_benchmark: %s", PQresultErrorMessage(r.get()));
    return false;
  }
  return true;
}

void teardown() {
  Conn c(PQconnectdb(conninfo().c_str()));
  Result r(PQexec(c.get(), "set client_min_messages = warning; drop schema if exists kw_bench cascade"));
}

// What a listing needs from a row, read the plain way: a copy of every text.
size_t read_all(PGresult* r) {
  // The sum gives the callers a value to hand to DoNotOptimize, which keeps the copying from being
  // optimised away.
  size_t bytes = 0;
  std::string s;
  for (int row = 0; row < PQntuples(r); ++row) {
    for (int col = 0; col < PQnfields(r); ++col) {
      // The one string keeps its capacity between cells, so it allocates only when a longer text
      // comes along. A NULL has length 0 and reads as empty.
      s.assign(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
      bytes += s.size();
    }
  }
  return bytes;
}

// Same text as the store's day statement, so that the server has the same query to answer on both
// sides.
const char* kDaySql =
    "select id,title, content, slug, original_url, source_id, created_at from articles "
    "where created_at >= $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;";

void day_listing_store(benchmark::State& state) {
  // Connected outside the loop: the timing covers the query and the reading of its rows, not the
  // connection.
  auto store = database::Connect();
  for (auto _ : state) {
    database::ListingResult day = database::ArticlesForDay(*store, kDay);
    // Checked on each pass, so that a failed or short listing is never timed as a fast one.
    if (!day || day->size() != kRowsPerDay) {
      state.SkipWithError(!day ? day.error().message.c_str() : "wrong row count");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(day->records().data());
  }
  // One item is one whole listing, not one row.
  state.SetItemsProcessed(state.iterations());
}

void day_listing_libpq(benchmark::State& state) {
  Conn c(PQconnectdb(conninfo().c_str()));
  // The end is exclusive, so the next day's date covers the whole of kDay.
  const char* params[] = {"2022-03-14", "2022-03-15"};
  for (auto _ : state) {
    Result r(PQexecParams(c.get(), kDaySql, 2, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != kRowsPerDay) {
      state.SkipWithError(PQresultErrorMessage(r.get()));
      break;
    }
    benchmark::DoNotOptimize(read_all(r.get()));
  }
  state.SetItemsProcessed(state.iterations());
}

// The article page's database work: a fresh connection, the article, both
// neighbours.
void article_page_store(benchmark::State& state) {
  for (auto _ : state) {
    // Opened inside the loop, so connecting and closing are part of the measured time, as they are
    // in article_page_libpq.
    auto store = database::Connect();
    // Id 25 lies inside the generated 1 to 50, so both neighbours exist and an error in urls.err
    // is a real failure. The slug follows the 'clanak-' || g pattern of setup().
    auto a = database::ArticleByID(*store, 25, "clanak-25");
    auto urls = database::PreviousAndNextArticleUrlByID(*store, 25);
    if (!a || urls.err) {
      state.SkipWithError(!a ? a.error().message.c_str() : urls.err->message.c_str());
      break;
    }
    benchmark::DoNotOptimize(urls.nextUrl.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void article_page_libpq(benchmark::State& state) {
  const std::string info = conninfo();
  for (auto _ : state) {
    Conn c(PQconnectdb(info.c_str()));
    const char* by_id_and_slug[] = {"25", "clanak-25"};
    Result a(PQexecParams(c.get(),
                          "select id,title, content, slug, original_url, source_id, created_at from articles "
                          "where id = $1 and slug = $2;",
                          2, nullptr, by_id_and_slug, nullptr, nullptr, 0));
    if (PQresultStatus(a.get()) != PGRES_TUPLES_OK || PQntuples(a.get()) != 1) {
      state.SkipWithError(PQerrorMessage(c.get()));
      break;
    }
    benchmark::DoNotOptimize(read_all(a.get()));
    // Two separate round trips, matching the two lookups the store makes for ids 24 and 26.
    for (const char* id : {"24", "26"}) {
      const char* by_id[] = {id};
      Result n(PQexecParams(c.get(),
                            "select id,title, content, slug, original_url, source_id, created_at from articles "
                            "where id = $1;",
                            1, nullptr, by_id, nullptr, nullptr, 0));
      benchmark::DoNotOptimize(read_all(n.get()));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// All four share one time unit, so their adjusted times can be compared as they are.
BENCHMARK(day_listing_store)->Unit(benchmark::kMicrosecond);
BENCHMARK(day_listing_libpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(article_page_store)->Unit(benchmark::kMicrosecond);
BENCHMARK(article_page_libpq)->Unit(benchmark::kMicrosecond);

// Prints each store figure as a ratio to its plain-libpq peer.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A run that was skipped with an error has no meaningful time to keep.
      if (run.error_occurred) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* name : {"DayListing", "ArticlePage"}) {
      const auto store = times_.find(std::string(name) + "Store");
      const auto peer = times_.find(std::string(name) + "Libpq");
      if (store == times_.end() || peer == times_.end() || peer->second <= 0) continue;
      std::printf("%-12s store / libpq = %.2f\n", name, store->second / peer->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the first connection, because libpq takes PGOPTIONS when it connects. The
  // timed queries name articles without a schema and reach the kw_bench copy through this path;
  // setup() spells out both schemas.
  setenv("PGOPTIONS", "-c search_path=kw_bench", 1);
  benchmark::Initialize(&argc, argv);
  // A failed setup has rolled its transaction back, so there is nothing to tear down.
  if (!setup()) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  teardown();
  benchmark::Shutdown();
  return 0;
}
