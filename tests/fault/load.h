// A closed-loop HTTP load driver for the fault tests: a fixed number of
// keep-alive connections to 127.0.0.1:8080, each sending its next GET as soon
// as the previous answer is complete. Bounded by time and by request count;
// a connection that fails or is closed is counted and replaced. Several
// threads each run an epoll loop over their share of the connections.
// run_load() is blocking; `stop` may be set from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/fault/fault_support.h"

namespace fault {

struct LoadOptions {
  int connections = 16;
  // Request targets, taken in turn by each connection.
  std::vector<std::string> targets = {"/"};
  std::chrono::milliseconds duration{5000};
  long max_requests = 1'000'000;
  int threads = 4;
  // An answer that takes longer counts as "timeout" and its connection is replaced.
  std::chrono::milliseconds request_timeout{20000};
  // Keep every request's times and status in LoadResult::samples.
  bool record_each = false;
};

struct RequestSample {
  Clock::time_point sent;
  Clock::time_point done;
  int status = 0;          // 0: no answer (the connection failed or timed out)
  std::size_t target = 0;  // index into LoadOptions::targets
};

struct LoadResult {
  long requests = 0;                     // answered
  std::map<int, long> statuses;          // answers by status
  std::map<std::string, long> failures;  // requests without an answer, by cause
  std::map<std::string, long> bodies;    // bodies of answers other than 200, first 200 bytes
  std::vector<std::uint32_t> latency_us;
  std::vector<RequestSample> samples;  // with record_each
  double seconds = 0;

  long failed() const;
  long non200() const;
  double per_second() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  // Latency at quantile q (0..1) in milliseconds; 0 without answers.
  double percentile_ms(double q) const;
  // One line: requests, rate, latency quantiles, statuses and failures.
  std::string summary() const;
};

LoadResult run_load(const LoadOptions& options, const std::atomic<bool>* stop = nullptr);

}  // namespace fault
