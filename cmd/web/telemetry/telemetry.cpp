/*
 * Counts HTTP and database events as callbacks report them, and on a scrape writes the totals,
 * together with fresh readings of the process, as one text answer. HTTP counts live in a Traffic
 * object, while database counts live in one process-wide Database that the free functions update,
 * also through kDatabaseObserver. serve_metrics() checks the request, then hands a single
 * Exposition to each write function in turn. Values are read one after another while counting goes
 * on, so a scrape is not a snapshot of one moment. Several label arrays share their index with an
 * array of counters, so their order matters.
 */
#include "cmd/web/telemetry/telemetry.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "internal/server/server.h"
#include "kalendoweb/version.h"

namespace web::telemetry {

namespace {

using metrics::Type;

// The loop leaves out the last entry because that one is the fallback: "day" gives 1, and a name
// not in the table gives 5. The result is therefore always a valid index into routes_.
std::size_t route_index(std::string_view route) noexcept {
  for (std::size_t i = 0; i + 1 < kRoutes.size(); ++i) {
    if (kRoutes[i] == route) return i;
  }
  return kRoutes.size() - 1;  // "server": answered by the HTTP layer itself
}

// Sixteen bytes hold any 32-bit int with its sign, so the conversion can't run out of room and its
// error code can be ignored.
std::string code_text(int code) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, code);
  (void)ec;
  return {buf, static_cast<std::size_t>(end - buf)};
}

// Labels for Traffic's deadline_, which closed_by_deadline() indexes by the numeric value of
// Waiting. The order here must follow that enum, or counts appear under the wrong label.
constexpr std::array<std::string_view, 3> kWaiting = {"idle", "reading", "writing"};
// Labels for login_failures, in the order of pg::LoginFailure without None. login_ended()
// subtracts one from the enum value to find the slot.
constexpr std::array<std::string_view, 4> kLoginFailures = {"refused", "auth", "timeout", "other"};

// The process-wide database counts (see the header).
struct Database {
  metrics::Gauge sessions;
  metrics::Counter logins;
  metrics::Gauge logging_in;
  std::array<metrics::Counter, kLoginFailures.size()> login_failures;
  metrics::Histogram login_duration{metrics::kLatencyBounds};
  metrics::Histogram statement_duration{metrics::kLatencyBounds};
  metrics::Counter statement_failures;
  metrics::Counter rows;
  metrics::Counter row_bytes;
};
// Built on the first call, which the language makes safe when several threads arrive together.
// Every counting function and write_database() share this one object.
Database& database() {
  static Database d;
  return d;
}

// The first line of a small /proc file.
std::optional<std::string> read_proc(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// When the process started, in unix seconds: its start in clock ticks after
// boot (field 22 of /proc/self/stat, counted after the parenthesised
// command name, which may hold spaces) plus the boot time.
std::optional<double> start_time() {
  // The last ')' is searched for, since the command name may itself contain one. In "7 (a) b) S 1
  // ..." the search from the right still lands just before the state field.
  auto stat = read_proc("/proc/self/stat");
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ") " comes field 3 (the state); field 22 is 19 fields further.
  std::size_t pos = close + 2;
  // Each pass moves pos from the start of one field to the start of the next, so after 19 passes
  // it stands on field 22. A line that ends early returns nothing instead of a wrong number.
  for (int field = 3; field < 22; ++field) {
    pos = stat->find(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  unsigned long long ticks = 0;
  if (std::from_chars(stat->data() + pos, stat->data() + stat->size(), ticks).ec != std::errc()) return std::nullopt;
  std::ifstream in("/proc/stat");
  std::string key;
  unsigned long long boot = 0;
  // Reads the first word of each line and skips the rest until "btime" turns up. If it never does,
  // or its number can't be read, boot stays 0 and the function returns nothing.
  while (in >> key) {
    if (key == "btime" && in >> boot) break;
    in.ignore(1 << 20, '\n');
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot == 0 || hz <= 0) return std::nullopt;
  // With a boot time of 1700000000, 12345 ticks and 100 ticks a second, the result is
  // 1700000123.45.
  return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
}

std::optional<std::uint64_t> resident_bytes() {
  auto statm = read_proc("/proc/self/statm");
  if (!statm) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  // The second number is the resident size in pages, hence the multiplication below: 2560 pages of
  // 4096 bytes are 10485760 bytes.
  if (std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) != 2) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

// Open descriptors, less the one the count itself holds.
std::optional<std::int64_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries; every other name is a descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // opendir() holds a descriptor of its own, which was listed during the loop but is closed by
  // now.
  return n - 1;
}

}  // namespace

Traffic::Traffic() noexcept = default;

// Finds or claims the slot for a code without a lock. Slots fill from the front and are never
// released, so a code keeps its slot and write() may stop at the first empty one. Code 0 marks an
// empty slot and must not be passed in as a status.
void Traffic::ByCode::add(int code) noexcept {
  for (std::size_t i = 0; i < kSlots; ++i) {
    int seen = codes[i].load(std::memory_order_acquire);
    // When another thread claims the slot first, the failed exchange loads that thread's code into
    // seen. The test below then either counts here, if both brought the same code, or moves on to
    // the next slot.
    if (seen == 0 && codes[i].compare_exchange_strong(seen, code, std::memory_order_acq_rel)) seen = code;
    if (seen == code) {
      counts[i].add();
      return;
    }
  }
  // Reached only when all twelve slots belong to other codes.
  counts[kSlots].add();
}

void Traffic::refused(int status) noexcept { refused_.add(status); }

// Closes what begun() opened: the gauge goes down first, on every path, so requests without an
// answer leave it too. Status 0 means no answer was given, and such a request appears in neither
// the route's counts nor its durations.
void Traffic::ended(const Ended& e) noexcept {
  in_flight_.sub(1);
  if (e.status == 0) {
    unanswered_.add();
    return;
  }
  // No return here: a cut-short answer still counts under its route and status, and its time is
  // still observed.
  if (!e.sent) cut_short_.add();
  Route& r = routes_[route_index(e.route)];
  r.requests.add(e.status);
  r.duration.observe(std::chrono::duration_cast<std::chrono::nanoseconds>(e.took));
}

void Traffic::write(metrics::Exposition& out) const {
  auto codes = [&](std::string_view name, const ByCode& c, std::string_view route) {
    for (std::size_t i = 0; i <= ByCode::kSlots; ++i) {
      // The index past the last slot has no stored code, so -1 stands for "other" there.
      const int code = i < ByCode::kSlots ? c.codes[i].load(std::memory_order_acquire) : -1;
      if (code == 0) break;
      const std::uint64_t n = c.counts[i].value();
      // The "other" sample is left out until something has been counted in it.
      if (code < 0 && n == 0) break;
      const std::string text = code < 0 ? "other" : code_text(code);
      // An empty route means the family has no route label, as with the refused requests.
      if (route.empty()) {
        out.sample(name, {{"code", text}}, n);
      } else {
        out.sample(name, {{"route", route}, {"code", text}}, n);
      }
    }
  };
  out.family("kalendoweb_http_requests_total", Type::Counter,
             "Requests answered on the page port, by route and status code.");
  for (std::size_t i = 0; i < kRoutes.size(); ++i)
    codes("kalendoweb_http_requests_total", routes_[i].requests, kRoutes[i]);
  out.family("kalendoweb_http_request_duration_seconds", Type::Histogram,
             "Time from the end of a request's head to the last byte of its answer, by route.");
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    out.histogram("kalendoweb_http_request_duration_seconds", {{"route", kRoutes[i]}}, routes_[i].duration);
  }
  out.family("kalendoweb_http_requests_in_flight", Type::Gauge, "Requests read and not yet answered in full.");
  out.sample("kalendoweb_http_requests_in_flight", {}, in_flight_.value());
  out.family("kalendoweb_http_requests_unanswered_total", Type::Counter,
             "Requests that got no answer: they waited past their write deadline, or their handler failed.");
  out.sample("kalendoweb_http_requests_unanswered_total", {}, unanswered_.value());
  out.family("kalendoweb_http_responses_cut_short_total", Type::Counter,
             "Answers whose connection ended before their last byte went out (counted in the requests too).");
  out.sample("kalendoweb_http_responses_cut_short_total", {}, cut_short_.value());
  out.family("kalendoweb_http_requests_refused_total", Type::Counter,
             "Requests the server could not read and answered itself (400, 431, 501, 505), by status code.");
  codes("kalendoweb_http_requests_refused_total", refused_, {});
  // The two counters are read at different moments, so connections accepted and closed in between
  // can make closed the larger. With 10 read as accepted and 11 as closed, the min() below reports
  // 0 open connections, not -1.
  const std::uint64_t accepted = accepted_.value();
  const std::uint64_t closed = closed_.value();
  out.family("kalendoweb_http_connections_accepted_total", Type::Counter, "Connections accepted on the page port.");
  out.sample("kalendoweb_http_connections_accepted_total", {}, accepted);
  out.family("kalendoweb_http_connections_open", Type::Gauge, "Connections accepted and not yet closed.");
  out.sample("kalendoweb_http_connections_open", {},
             static_cast<std::int64_t>(accepted) - static_cast<std::int64_t>(std::min(closed, accepted)));
  out.family("kalendoweb_http_connections_deadline_closed_total", Type::Counter,
             "Connections closed by their read or write deadline, by what they waited for.");
  for (std::size_t i = 0; i < kWaiting.size(); ++i) {
    out.sample("kalendoweb_http_connections_deadline_closed_total", {{"waiting", kWaiting[i]}}, deadline_[i].value());
  }
}

void session_opened() noexcept { database().sessions.add(1); }

// The session's bytes arrive in one sum at its close, so the byte counter lags behind the row
// counter while a session is open.
void session_closed(std::size_t row_bytes) noexcept {
  Database& d = database();
  d.sessions.sub(1);
  d.row_bytes.add(row_bytes);
}

void login_began() noexcept {
  Database& d = database();
  d.logins.add();
  d.logging_in.add(1);
}

// Must follow a login_began(), or the in-progress gauge drifts. The duration is observed for
// failures as well as successes.
void login_ended(pg::LoginFailure failure, std::chrono::nanoseconds took) noexcept {
  Database& d = database();
  d.logging_in.sub(1);
  d.login_duration.observe(took);
  if (failure != pg::LoginFailure::None) d.login_failures[static_cast<std::size_t>(failure) - 1].add();
}

// A failed statement still adds its duration and the rows reported for it.
void statement_ended(bool failed, std::chrono::nanoseconds took, std::size_t rows) noexcept {
  Database& d = database();
  d.statement_duration.observe(took);
  if (failed) d.statement_failures.add();
  d.rows.add(rows);
}

// The entries are matched by position. session_opened and login_began have the same signature, so
// swapping them would compile and count the wrong events.
const pg::SessionObserver kDatabaseObserver{&session_opened, &session_closed, &login_began, &login_ended,
                                            &statement_ended};

void write_database(metrics::Exposition& out) {
  const Database& d = database();
  out.family("kalendoweb_db_sessions_open", Type::Gauge,
             "Request database sessions open; each holds at most one connection.");
  out.sample("kalendoweb_db_sessions_open", {}, d.sessions.value());
  out.family("kalendoweb_db_logins_total", Type::Counter, "Database logins (connections) begun.");
  out.sample("kalendoweb_db_logins_total", {}, d.logins.value());
  out.family("kalendoweb_db_logins_in_progress", Type::Gauge, "Database logins begun and not yet ended.");
  out.sample("kalendoweb_db_logins_in_progress", {}, d.logging_in.value());
  out.family("kalendoweb_db_login_failures_total", Type::Counter,
             "Database logins that failed, by kind: refused (server unreachable), auth (credentials refused), "
             "timeout (deadline passed), other.");
  for (std::size_t i = 0; i < kLoginFailures.size(); ++i) {
    out.sample("kalendoweb_db_login_failures_total", {{"kind", kLoginFailures[i]}}, d.login_failures[i].value());
  }
  out.family("kalendoweb_db_login_duration_seconds", Type::Histogram,
             "Time to connect and log in to the database, failed logins included.");
  out.histogram("kalendoweb_db_login_duration_seconds", {}, d.login_duration);
  out.family("kalendoweb_db_statement_duration_seconds", Type::Histogram,
             "Time from running a statement to the end of its rows, failed statements included.");
  out.histogram("kalendoweb_db_statement_duration_seconds", {}, d.statement_duration);
  out.family("kalendoweb_db_statement_failures_total", Type::Counter,
             "Statements that failed: refused by the server, connection lost, or deadline passed.");
  out.sample("kalendoweb_db_statement_failures_total", {}, d.statement_failures.value());
  out.family("kalendoweb_db_rows_read_total", Type::Counter, "Rows read from the database.");
  out.sample("kalendoweb_db_rows_read_total", {}, d.rows.value());
  out.family("kalendoweb_db_row_bytes_read_total", Type::Counter,
             "Row data read from the database (bytes), counted as each session closes.");
  out.sample("kalendoweb_db_row_bytes_read_total", {}, d.row_bytes.value());
}

// Whether the set is built is read from server::templates at the time of the call, while the
// timestamp is whatever the caller passes.
void write_templates(metrics::Exposition& out, double built_at) {
  out.family("kalendoweb_templates_built", Type::Gauge,
             "1 when the template set was built; 0 when it was not (pages answer 500).");
  out.sample("kalendoweb_templates_built", {}, std::int64_t{server::templates ? 1 : 0});
  out.family("kalendoweb_templates_built_timestamp_seconds", Type::Gauge,
             "When the template set was built, in unix seconds; 0 for never.");
  out.sample("kalendoweb_templates_built_timestamp_seconds", {}, built_at);
}

// A reading that can't be had leaves out its whole family, header included, so a scrape shows a
// gap and not a misleading zero.
void write_process(metrics::Exposition& out) {
  out.family("kalendoweb_build_info", Type::Gauge, "Always 1; the version of the running build is its label.");
  out.sample("kalendoweb_build_info", {{"version", KALENDOWEB_VERSION}}, std::int64_t{1});
  if (auto t = start_time()) {
    out.family("process_start_time_seconds", Type::Gauge, "When the process started, in unix seconds.");
    out.sample("process_start_time_seconds", {}, *t);
  }
  if (auto rss = resident_bytes()) {
    out.family("process_resident_memory_bytes", Type::Gauge, "Resident memory of the process, in bytes.");
    out.sample("process_resident_memory_bytes", {}, *rss);
  }
  if (auto fds = open_descriptors()) {
    out.family("process_open_fds", Type::Gauge, "Open file descriptors of the process.");
    out.sample("process_open_fds", {}, *fds);
  }
  rlimit limit{};
  // An unlimited setting is left out, because RLIM_INFINITY would otherwise appear as a huge but
  // ordinary number.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.family("process_max_fds", Type::Gauge, "The process's limit on open file descriptors.");
    out.sample("process_max_fds", {}, static_cast<std::uint64_t>(limit.rlim_cur));
  }
}

// The path is tested before the method, so a POST to another path gets 404, not 405. HEAD on
// /metrics gets 405, as only GET is accepted.
void serve_metrics(const Sources& sources, http::ResponseWriter& w, const http::Request& req) {
  if (req.path != "/metrics") return http::error(w, "404 page not found", 404);
  if (req.method != "GET") {
    w.header().set("Allow", "GET");
    return http::error(w, "405 method not allowed", 405);
  }
  metrics::Exposition out;
  // Without a Traffic object the HTTP families are missing, and the rest of the answer is
  // unchanged.
  if (sources.traffic) sources.traffic->write(out);
  write_database(out);
  write_templates(out, sources.templates_built_at);
  write_process(out);
  w.header().set("Content-Type", metrics::kContentType);
  // Each scrape must see current values, so no cache may keep the answer.
  w.header().set("Cache-Control", "no-store");
  w.write_header(200);
  w.write(out.text());
}

}  // namespace web::telemetry
