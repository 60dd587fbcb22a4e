// The values sum over threads, histograms sort by upper bound, and the
// writer's text is the exposition format, escapes included.
#include "lib/metrics/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "lib/metrics/exposition.h"

namespace metrics {
namespace {

// Runs more threads than there are shards, so that cells are shared, and checks that no addition
// is lost.
TEST(Values, SumWhatEveryThreadAdded) {
  Counter c;
  Gauge g;
  Histogram h(kLatencyBounds);
  // With 16 shards this is 35 threads; as shards are dealt in turn, each one serves at least two
  // of them.
  constexpr int kThreads = 2 * static_cast<int>(kShards) + 3;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c.add();
        g.add(2);
        h.observe(std::chrono::microseconds(300));
      }
      // Each thread adds 2000 to the gauge and takes 1000 away, which leaves 1000 per thread and
      // makes the gauge end equal to the counter.
      g.sub(1000);
    });
  }
  // The exact comparisons below hold only once every thread has been joined.
  for (auto& t : threads) t.join();
  const std::uint64_t n = threads.size() * 1000;
  EXPECT_EQ(c.value(), n);
  EXPECT_EQ(g.value(), static_cast<std::int64_t>(n));
  const Histogram::Snapshot s = h.snapshot();
  EXPECT_EQ(s.count, n);
  EXPECT_EQ(s.cumulative.front(), n);  // all at or below the first bound
  // 35000 observations of 0.0003 s make 10.5 s. The sum is kept in whole nanoseconds, so the
  // tolerance only has to cover floating-point rounding.
  EXPECT_NEAR(s.sum, n * 0.0003, 1e-9);
}

// The values 1, 2 and 5 sit exactly on the bounds and pin down that a bound belongs to its own
// bucket.
TEST(Histogram, CountsAtOrBelowEachBound) {
  static constexpr double kBounds[] = {1, 2, 5};
  Histogram h(kBounds);
  for (double v : {0.0, 1.0, 1.5, 2.0, 4.0, 5.0, 5.5, 100.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
    h.observe(v);
  }
  const Histogram::Snapshot s = h.snapshot();
  // <=1: 0, 1, and the two that count as zero; <=2: 1.5, 2; <=5: 4, 5; +Inf: 5.5, 100.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{4, 6, 8, 10}));
  EXPECT_EQ(s.count, 10u);
  // The negative value and the NaN add nothing to the sum, which is 119. Every value is a whole
  // number of billionths, so none is rounded.
  EXPECT_DOUBLE_EQ(s.sum, 0 + 1 + 1.5 + 2 + 4 + 5 + 5.5 + 100);
}

// Compares the whole text at once, so the order of lines and labels, the blanks and the line feeds
// are checked along with the values.
TEST(Exposition, WritesFamiliesSamplesAndHistograms) {
  static constexpr double kBounds[] = {0.005, 0.5};
  Histogram h(kBounds);
  h.observe(std::chrono::milliseconds(2));
  // 3 s lies above both bounds and shows only in the "+Inf" bucket, while 2 ms counts in all
  // three; hence 1, 1, 2 and a sum of 3.002.
  h.observe(std::chrono::seconds(3));
  Counter c;
  c.add(7);
  Exposition e;
  e.family("x_requests_total", Type::Counter, "Requests, with a \\ and a\nline feed.");
  e.sample("x_requests_total", {{"route", "a\"b\\c\nd"}, {"code", "200"}}, c.value());
  e.family("x_level", Type::Gauge, "A level.");
  // The type is spelled out because a plain int converts equally well to all three value types of
  // sample, and the call would be ambiguous.
  e.sample("x_level", {}, std::int64_t{-2});
  e.sample("x_level", {{"k", "v"}}, 0.25);
  e.sample("x_level", {{"k", "w"}}, std::numeric_limits<double>::infinity());
  e.family("x_seconds", Type::Histogram, "Times.");
  e.histogram("x_seconds", {{"route", "front"}}, h);
  EXPECT_EQ(e.text(),
            "# HELP x_requests_total Requests, with a \\\\ and a\\nline feed.\n"
            "# TYPE x_requests_total counter\n"
            "x_requests_total{route=\"a\\\"b\\\\c\\nd\",code=\"200\"} 7\n"
            "# HELP x_level A level.\n"
            "# TYPE x_level gauge\n"
            "x_level -2\n"
            "x_level{k=\"v\"} 0.25\n"
            "x_level{k=\"w\"} +Inf\n"
            "# HELP x_seconds Times.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{route=\"front\",le=\"0.005\"} 1\n"
            "x_seconds_bucket{route=\"front\",le=\"0.5\"} 1\n"
            "x_seconds_bucket{route=\"front\",le=\"+Inf\"} 2\n"
            "x_seconds_sum{route=\"front\"} 3.002\n"
            "x_seconds_count{route=\"front\"} 2\n");
}

// The largest finite double is among the values, as one of the longest exponents to write. Since
// -0.0 == 0.0, the comparison does not check the sign of the zero.
TEST(Exposition, ValuesReadBackExactly) {
  for (double v : {0.1, 1e-9, 123456789.125, 1.7976931348623157e308, -0.0}) {
    EXPECT_EQ(std::stod(format_value(v)), v) << format_value(v);
  }
  // Compared as text, because a NaN is not equal even to itself.
  EXPECT_EQ(format_value(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_value(-std::numeric_limits<double>::infinity()), "-Inf");
}

}  // namespace
}  // namespace metrics
