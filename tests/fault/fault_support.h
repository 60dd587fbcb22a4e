// What the fault tests share beyond tests/support (the service process, raw
// HTTP, /proc counts): long or short runs, sampling, database sessions seen
// in pg_stat_activity, fixture rows, and the freezing of the database
// cluster.
// Everything here is used from one test thread unless a class says otherwise.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace fault {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True when KW_FAULT_LONG=1: the full-length runs instead of the short ones.
bool long_runs();

// Built with a sanitizer (like the service beside the test): latencies and
// resident memory then measure the sanitizer, so limits on them are not
// checked; everything else is.
inline constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// Raises this process's soft open-file limit to `n` (or the hard limit, if
// lower). Returns the soft limit in force afterwards.
rlim_t raise_open_file_limit(rlim_t n);

// A time as seconds with millisecond precision, for printed figures.
double seconds(Clock::duration d);

// ---------------------------------------------------------------------------
// The service process, raw HTTP and /proc counts come from tests/support.

using support::Client;
using support::counts_of;
using support::exchange;
using support::Exchange;
using support::get;
using support::ProcessCounts;
using support::Response;
using support::ResponseParser;
using support::Service;
using support::ServiceOptions;
using support::settled_counts;

// Calls `probe` every `every` on a thread of its own until destroyed or
// stop(); keeps the largest value and every sample. probe runs only on that
// thread; max() and samples() may be read from any thread.
class Sampler {
 public:
  Sampler(std::function<long()> probe, std::chrono::milliseconds every);
  ~Sampler();
  void stop();
  long max() const { return max_.load(); }
  std::vector<std::pair<Clock::time_point, long>> samples() const;

 private:
  std::function<long()> probe_;
  std::chrono::milliseconds every_;
  std::atomic<bool> stop_{false};
  std::atomic<long> max_{-1};
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, long>> samples_;
  std::thread thread_;
};

// Polls `condition` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, Clock::duration limit);

// ---------------------------------------------------------------------------
// The database.

// Database sessions of the role kalendo on the test cluster, not counting
// the session that counts them. Sessions still authenticating have no role
// yet; they count too, since the server's admission limit counts them.
class SessionCounter {
 public:
  static std::expected<SessionCounter, std::string> open();
  // -1 when the count could not be read (the server is down, say). Opens a
  // new session of its own when the old one was lost.
  long count();
  // The server processes serving such sessions, read from /proc: unlike
  // pg_stat_activity, this includes connections still starting up or
  // authenticating, which already take a slot. -1 when the cluster is down.
  long processes();
  // The server's max_connections less its reserved superuser slots: the
  // number of ordinary sessions it admits before refusing more.
  long admitted();

 private:
  explicit SessionCounter(support::Database db) : db_(std::move(db)) {}
  std::expected<std::string, std::string> query();
  support::Database db_;
  pid_t postmaster_ = -1;
};

// Replaces every row of the articles table with `per_day` articles on each
// day from `first_day` ("YYYY-MM-DD") for `days` days, ids 1, 2, ... in time
// order, slugs "clanak-<id>", content long enough to be listed.
std::expected<void, std::string> fill_articles(std::string_view first_day, int days, int per_day);

// One SQL literal: the text between single quotes, quotes doubled.
std::string sql_literal(std::string_view text);

// Stops the postmaster and every process it started (SIGSTOP) and resumes
// them (SIGCONT) on thaw() or destruction. A detached watchdog process
// resumes them after `at_most` even if this process dies first, so a
// crashed test never leaves the shared cluster frozen.
class ClusterFreeze {
 public:
  static std::expected<std::unique_ptr<ClusterFreeze>, std::string> freeze(std::chrono::seconds at_most);
  struct Frozen;  // only freeze() makes one
  explicit ClusterFreeze(const Frozen&) {}
  ~ClusterFreeze();
  void thaw();

 private:
  std::vector<pid_t> pids_;
  pid_t watchdog_ = -1;
  bool thawed_ = false;
};

}  // namespace fault
