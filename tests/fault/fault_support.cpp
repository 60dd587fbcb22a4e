/*
 * Gives the fault tests their process-level tools: raising the open-file limit, sampling a value
 * in the background, polling a condition, counting database sessions, filling the articles table
 * and freezing the database cluster. SessionCounter and ClusterFreeze find the server's processes
 * through postmaster_pid(), which asks the cluster script, and children_of(), which reads /proc.
 * The cluster must be running when either is created, or the caller gets an error text. A freeze
 * ends by thaw(), by the destructor or by a watchdog process, whichever comes first.
 */
#include "tests/fault/fault_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace fault {
namespace fs = std::filesystem;

bool long_runs() {
  const char* v = std::getenv("KW_FAULT_LONG");
  return v != nullptr && std::string_view(v) == "1";
}

// Never lowers the soft limit and stops at the hard one: asking for 4096 under a hard limit of
// 1024 gives 1024. The limit is read back after the change, so the result is the one in force; 0
// means it could not be read.
rlim_t raise_open_file_limit(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  rlim_t want = std::min(n, lim.rlim_max);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

double seconds(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) / 1000.0;
}

Sampler::Sampler(std::function<long()> probe, std::chrono::milliseconds every)
    : probe_(std::move(probe)), every_(every) {
  // Started in the constructor body, when every member the thread uses is already built. The probe
  // runs on this thread and outside the lock, so a slow probe does not hold up samples().
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      long v = probe_();
      {
        std::lock_guard lock(mu_);
        samples_.emplace_back(Clock::now(), v);
      }
      long m = max_.load();
      // A failed exchange reloads m, so the loop ends once v is stored or is no longer the larger.
      while (v > m && !max_.compare_exchange_weak(m, v)) {
      }
      std::this_thread::sleep_for(every_);
    }
  });
}

Sampler::~Sampler() { stop(); }

void Sampler::stop() {
  stop_ = true;
  // The joinable test lets the destructor follow an explicit stop(). The wait lasts up to one
  // probe plus one sleep.
  if (thread_.joinable()) thread_.join();
}

std::vector<std::pair<Clock::time_point, long>> Sampler::samples() const {
  std::lock_guard lock(mu_);
  return samples_;
}

bool eventually(const std::function<bool()>& condition, Clock::duration limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    // Tested after the condition, so even a zero limit checks once, and a sleep that crosses the
    // end is followed by a last check.
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// ---------------------------------------------------------------------------
// Database

static std::expected<pid_t, std::string> postmaster_pid();
static std::vector<pid_t> children_of(pid_t parent);

std::expected<SessionCounter, std::string> SessionCounter::open() {
  auto db = support::Database::open();
  if (!db) return std::unexpected(db.error());
  auto pm = postmaster_pid();
  if (!pm) return std::unexpected(pm.error());
  SessionCounter c(std::move(*db));
  c.postmaster_ = *pm;
  return c;
}

long SessionCounter::processes() {
  // Works from /proc without a query, so it needs no answer from the server. The pid dates from
  // open(): once that process is gone the result is -1.
  if (::kill(postmaster_, 0) != 0) return -1;
  long n = 0;
  for (pid_t child : children_of(postmaster_)) {
    std::string cmd = support::read_file(fs::path("/proc") / std::to_string(child) / "cmdline");
    // A freshly forked server process still carries the postmaster's
    // command line until it has read the client's startup packet.
    if (cmd.rfind("postgres: kalendo ", 0) == 0 || cmd.find("/postgres") != std::string::npos) ++n;
  }
  return n - 1;  // our own session
}

long SessionCounter::count() {
  auto v = query();
  if (!v) {
    // The server may have been restarted under us: one new session.
    auto db = support::Database::open();
    // -1 rather than 0 while the server is down, so a caller polling for zero sessions keeps
    // waiting.
    if (!db) return -1;
    db_ = std::move(*db);
    v = query();
  }
  return v ? std::atol(v->c_str()) : -1;
}

std::expected<std::string, std::string> SessionCounter::query() {
  // A session whose usename is still null counts as the service's; the counter's own session is
  // left out.
  return db_.scalar(
      "select count(*) from pg_stat_activity where backend_type = 'client backend' "
      "and coalesce(usename, 'kalendo') = 'kalendo' and pid <> pg_backend_pid()");
}

long SessionCounter::admitted() {
  auto v = db_.scalar(
      "select current_setting('max_connections')::int - current_setting('superuser_reserved_connections')::int");
  return v ? std::atol(v->c_str()) : -1;
}

std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::expected<void, std::string> fill_articles(std::string_view first_day, int days, int per_day) {
  auto db = support::Database::open();
  if (!db) return std::unexpected(db.error());
  char sql[1024];
  // With 18 per day from 2022-03-13, article 20 gets 19 / 18 = 1 day and 19 % 18 = 1 step of 7
  // minutes: 2022-03-14 06:07 UTC. One transaction holds both steps, so a failed insert keeps the
  // old rows.
  std::snprintf(sql, sizeof sql,
                "begin; truncate articles;"
                " insert into articles (id, title, content, slug, original_url, source_id, created_at)"
                " select n, 'Vijest broj ' || n, repeat('Sadrzaj clanka ' || n || E'.\\n', 8), 'clanak-' || n,"
                " 'https://www.klix.ba/vijesti/' || n, 1 + n %% 6,"
                " %s::timestamptz + ((n - 1) / %d) * interval '1 day' + ((n - 1) %% %d) * interval '7 minutes'"
                " from generate_series(1, %d) as n; commit;",
                sql_literal(std::string(first_day) + " 06:00:00+00").c_str(), per_day, per_day, days * per_day);
  return db->exec(sql);
}

// ---------------------------------------------------------------------------
// ClusterFreeze

static std::expected<pid_t, std::string> postmaster_pid() {
  std::string cmd = (support::source_dir() / "scripts/pg-cluster").string() + " pid 2>/dev/null";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return std::unexpected("cannot run scripts/pg-cluster pid");
  char buf[64] = {};
  bool got = std::fgets(buf, sizeof buf, f) != nullptr;
  int rc = ::pclose(f);
  if (!got || rc != 0) return std::unexpected("the database cluster is not running");
  pid_t pid = static_cast<pid_t>(std::atol(buf));
  // atol gives 0 for text that is no number, and kill() takes 0 or a negative pid as a whole group
  // of processes.
  if (pid <= 0) return std::unexpected(std::string("unexpected postmaster pid: ") + buf);
  return pid;
}

static std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = support::read_file(e.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold spaces, so start after ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream f(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    f >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  return out;
}

struct ClusterFreeze::Frozen {};

std::expected<std::unique_ptr<ClusterFreeze>, std::string> ClusterFreeze::freeze(std::chrono::seconds at_most) {
  auto pm = postmaster_pid();
  if (!pm) return std::unexpected(pm.error());
  auto f = std::make_unique<ClusterFreeze>(Frozen{});
  f->pids_.push_back(*pm);
  for (pid_t c : children_of(*pm)) f->pids_.push_back(c);

  // The watchdog first: from here on the cluster thaws whatever happens to us.
  std::string script = "sleep " + std::to_string(at_most.count()) + "; kill -CONT";
  for (pid_t p : f->pids_) {
    script += ' ';
    script += std::to_string(p);
  }
  // The script is complete before the fork, so the child allocates nothing before exec.
  pid_t w = ::fork();
  if (w < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (w == 0) {
    ::setsid();
    support::close_descriptors_from(3);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    // Skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  f->watchdog_ = w;
  // The postmaster first, so that it starts nothing new while its children stop.
  for (pid_t p : f->pids_) ::kill(p, SIGSTOP);
  return f;
}

void ClusterFreeze::thaw() {
  if (thawed_) return;
  thawed_ = true;
  // Children first and the postmaster last, the reverse of the freeze, and before the watchdog is
  // killed, so a way to thaw remains throughout.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) ::kill(*it, SIGCONT);
  // After setsid() the watchdog leads its own group, so the negative pid also reaches its sleep.
  // The second kill covers a child that has not yet got that far.
  if (watchdog_ > 0) {
    ::kill(-watchdog_, SIGKILL);
    ::kill(watchdog_, SIGKILL);
    int status = 0;
    ::waitpid(watchdog_, &status, 0);
  }
}

ClusterFreeze::~ClusterFreeze() { thaw(); }

}  // namespace fault
