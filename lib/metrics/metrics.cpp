/*
 * Spreads observations over per-thread shards with relaxed atomic adds and puts them together
 * again when read. Both observe overloads pick a bucket and turn the value into billionths, then
 * add writes the two to the calling thread's shard. Shards hold plain per-bucket counts; only
 * snapshot makes them cumulative.
 */
#include "lib/metrics/metrics.h"

#include <algorithm>
#include <cmath>

namespace metrics {

unsigned this_shard() noexcept {
  static std::atomic<unsigned> next{0};
  // Runs once per thread, on its first call. With 16 shards the seventeenth thread shares the
  // shard of the first.
  thread_local const unsigned shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

Histogram::Histogram(std::span<const double> bounds) noexcept
    : bounds_(bounds.first(std::min(bounds.size(), kMaxBounds))) {}

void Histogram::add(std::size_t bucket, std::uint64_t billionths) noexcept {
  Shard& s = shards_[this_shard()];
  s.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  s.sum.fetch_add(billionths, std::memory_order_relaxed);
}

void Histogram::observe(double value) noexcept {
  if (!(value >= 0)) value = 0;  // NaN and negative values count as zero
  // lower_bound finds the first bound not below the value, so a value equal to a bound belongs to
  // that bound's bucket. Past the last bound the index is bounds_.size(), the "+Inf" slot.
  const auto bucket =
      static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  const double billionths = value * 1e9;
  add(bucket, billionths >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(std::llround(billionths)));
}

void Histogram::observe(std::chrono::nanoseconds d) noexcept {
  const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
  const double seconds = static_cast<double>(ns) / 1e9;
  const auto bucket =
      static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
  add(bucket, static_cast<std::uint64_t>(ns));
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snap;
  snap.cumulative.assign(bounds_.size() + 1, 0);
  std::uint64_t sum = 0;
  for (const Shard& s : shards_) {
    for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
      snap.cumulative[i] += s.buckets[i].load(std::memory_order_relaxed);
    }
    sum += s.sum.load(std::memory_order_relaxed);
  }
  // Turns plain counts into running totals: 4, 2, 2, 2 becomes 4, 6, 8, 10.
  for (std::size_t i = 1; i < snap.cumulative.size(); ++i) snap.cumulative[i] += snap.cumulative[i - 1];
  snap.count = snap.cumulative.back();
  snap.sum = static_cast<double>(sum) / 1e9;
  return snap;
}

}  // namespace metrics
