// Counting what a program does, for scraping in the Prometheus text format
// (exposition.h): counters, gauges and histograms with fixed buckets.
//
// Cost. Every value is split into shards, one cache line each, and a
// thread adds to the shard it was given on its first use (threads are
// dealt shards in turn): an increment is one relaxed atomic add on a line
// that, as long as there are no more busy threads than shards, no other
// thread writes. No lock anywhere; reading sums the shards.
//
// Thread-safety: every member function may be called from any thread at
// any time. A read taken while others add sees each shard at some moment
// of its own; a histogram's buckets, sum and count are therefore each
// right, but not always of the same instant (its count is always the sum of
// its buckets).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace metrics {

inline constexpr unsigned kShards = 16;

// The calling thread's shard, below kShards.
unsigned this_shard() noexcept;

// One value in kShards cells; adding goes to the calling thread's cell.
template <class T>
class Cells {
 public:
  void add(T n) noexcept { cells_[this_shard()].value.fetch_add(n, std::memory_order_relaxed); }
  T sum() const noexcept {
    T sum = 0;
    for (const Cell& c : cells_) sum += c.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Cell {
    std::atomic<T> value{0};
  };
  std::array<Cell, kShards> cells_{};
};

// A count that only goes up.
class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept { cells_.add(n); }
  std::uint64_t value() const noexcept { return cells_.sum(); }

 private:
  Cells<std::uint64_t> cells_;
};

// A level that goes up and down, from any threads: what one thread adds
// another may take away.
class Gauge {
 public:
  void add(std::int64_t n) noexcept { cells_.add(n); }
  void sub(std::int64_t n) noexcept { cells_.add(-n); }
  std::int64_t value() const noexcept { return cells_.sum(); }

 private:
  Cells<std::int64_t> cells_;
};

// Observations of a non-negative quantity (in its base unit: seconds,
// bytes) sorted into buckets by fixed upper bounds, with their count and
// sum. The sum is kept in billionths of the unit (nanoseconds for
// seconds), exact for durations.
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 16;

  // `bounds`: the buckets' upper bounds, ascending, at most kMaxBounds; a
  // last bucket without bound (+Inf) is implied. Kept by reference: they
  // must outlive the histogram (a constant table).
  explicit Histogram(std::span<const double> bounds) noexcept;

  void observe(double value) noexcept;
  void observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf: observations <= it
    std::uint64_t count = 0;                // equals cumulative.back()
    double sum = 0;
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const noexcept { return bounds_; }

 private:
  void add(std::size_t bucket, std::uint64_t billionths) noexcept;

  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets{};
    std::atomic<std::uint64_t> sum{0};  // billionths
  };
  std::span<const double> bounds_;
  std::array<Shard, kShards> shards_{};
};

// Bounds for request and statement times, in seconds: half a millisecond
// to the 15 s deadlines.
inline constexpr double kLatencyBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,   0.5,   1,      2.5,   5,    10,    15};

}  // namespace metrics
