// What the fault tests share: the real build/web process with a chosen
// open-file limit and a visible process id, counts read from /proc (open
// descriptors, threads, resident memory), database sessions seen in
// pg_stat_activity, fixture rows, raw exchanges over loopback sockets with an
// independent response parser, and the freezing of the database cluster.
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

#include "tests/e2e_support.h"

namespace fault {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True when KW_FAULT_LONG=1: the full-length runs instead of the short ones.
bool longRuns();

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
rlim_t raiseOpenFileLimit(rlim_t n);

// A time as seconds with millisecond precision, for printed figures.
double seconds(Clock::duration d);

// ---------------------------------------------------------------------------
// The service process.

// build/web in the background: the end-to-end tests' process, with options
// for a working directory, environment overrides and a descriptor limit.
using ServiceOptions = e2e::WebOptions;
using Service = e2e::WebProcess;

// What a process holds, read from /proc; -1 where it could not be read.
struct ProcessCounts {
  int fds = -1;
  int threads = -1;
  long rss_kb = -1;
};
ProcessCounts countsOf(pid_t pid);
// The counts once the process has settled: descriptors and threads unchanged
// for most of a second (a connection just answered may still be closing).
ProcessCounts settledCounts(pid_t pid);

// Whether process `pid` holds the server side of the loopback connection
// whose client end is bound to local port `client_port` (found through
// /proc/net/tcp and the process's descriptor table).
bool holdsConnectionFrom(pid_t pid, std::uint16_t client_port);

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
  explicit SessionCounter(e2e::Database db) : db_(std::move(db)) {}
  std::expected<std::string, std::string> query();
  e2e::Database db_;
  pid_t postmaster_ = -1;
};

// Replaces every row of the articles table with `per_day` articles on each
// day from `first_day` ("YYYY-MM-DD") for `days` days, ids 1, 2, ... in time
// order, slugs "clanak-<id>", content long enough to be listed.
std::expected<void, std::string> fillArticles(std::string_view first_day, int days, int per_day);

// One SQL literal: the text between single quotes, quotes doubled.
std::string sqlLiteral(std::string_view text);

// Stops the postmaster and every process it started (SIGSTOP) and resumes
// them (SIGCONT) on thaw() or destruction. A detached watchdog process
// resumes them after `at_most` even if this process dies first, so a
// crashed test never leaves the shared cluster frozen.
class ClusterFreeze {
 public:
  static std::expected<std::unique_ptr<ClusterFreeze>, std::string> freeze(std::chrono::seconds at_most);
  ~ClusterFreeze();
  void thaw();

 private:
  ClusterFreeze() = default;
  std::vector<pid_t> pids_;
  pid_t watchdog_ = -1;
  bool thawed_ = false;
};

// ---------------------------------------------------------------------------
// Raw HTTP over loopback.

// A blocking TCP socket connected to 127.0.0.1:8080, closed with the object.
// A non-zero receive buffer size is set before connecting, so that it also
// bounds the window the client offers.
class Socket {
 public:
  static std::expected<Socket, std::string> connect(int receive_buffer = 0);
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int fd() const { return fd_; }
  std::uint16_t localPort() const;
  bool sendAll(std::string_view bytes);
  // Reads until the peer closes or `limit` passes; the bytes, and whether
  // the peer closed (end of stream or reset) within the limit.
  std::pair<std::string, bool> readToClose(Clock::duration limit);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked; at most the parser's body cap is kept
  std::string header(std::string_view name) const;  // first value, "" if absent
  bool hasHeader(std::string_view name) const;
};

// Reads one response at a time from a byte stream. Understands
// Content-Length, chunked and close-delimited bodies, and bodyless answers
// (HEAD, 1xx, 204, 304).
class ResponseParser {
 public:
  enum class State { reading, done, failed };

  explicit ResponseParser(std::size_t body_cap = std::size_t(1) << 20) : body_cap_(body_cap) {}
  // Starts a new response; `head_request` when it answers a HEAD request.
  void reset(bool head_request = false);
  // Takes a prefix of `data`; returns its length. Bytes after a complete
  // response belong to the next one.
  std::size_t feed(std::string_view data);
  // The stream ended: completes a close-delimited body, else fails.
  void eof();

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  Response& response() { return resp_; }
  // The body's length in bytes, whether or not it was kept.
  std::size_t bodyBytes() const { return body_bytes_; }

 private:
  enum class Part { head, length, chunk_size, chunk_data, chunk_end, trailer, until_close };
  void fail(std::string why);
  bool headDone();
  void keep(std::string_view bytes);

  std::size_t body_cap_;
  bool head_request_ = false;
  State state_ = State::reading;
  Part part_ = Part::head;
  std::string line_;  // head or the current chunk line, as far as read
  std::uint64_t left_ = 0;
  std::size_t body_bytes_ = 0;
  std::string error_;
  Response resp_;
};

// Every response in `raw`, in order, and whether the stream ended inside one
// (the bytes did not end on a response boundary) or with a malformed one.
struct Responses {
  std::vector<Response> responses;
  bool trailing_garbage = false;
};
Responses parseAll(std::string_view raw);

// Sends `bytes` on a new connection, reads until the service closes it (or
// `limit` passes) and parses what came back.
struct Exchange {
  std::vector<Response> responses;
  bool closed = false;      // the service closed the connection
  bool malformed = false;   // bytes that did not parse as responses
};
std::expected<Exchange, std::string> exchange(std::string_view bytes, Clock::duration limit = 10s);

// One GET on a fresh connection that the client closes ("Connection: close").
std::expected<Response, std::string> get(std::string_view target, Clock::duration limit = 20s);

}  // namespace fault
