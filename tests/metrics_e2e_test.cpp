// The metrics endpoint end to end: the real service and database, scraped on
// the metrics port before and after each thing a reader or an outage does.
// Every counter of the exposition must move by exactly what the case says
// (those it does not name must stay still), and every scrape must parse
// with Prometheus's own client parser (Debian's python3-prometheus-client).
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/web/settings.h"
#include "tests/support/database.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::Service;

// A scrape: each sample as "name{label="value",...}" (labels sorted by
// name) with its value, and each family's type.
struct Scrape {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
};

// prometheus_client's parser over the text, printing what it understood.
constexpr const char* kParser = R"py(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    print("TYPE %s %s" % (family.name, family.type))
    for s in family.samples:
        labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
        print("%s{%s} %r" % (s.name, labels, s.value))
)py";

std::expected<Scrape, std::string> parse(const std::string& text) {
  support::TempDir dir;
  dir.write("parser.py", kParser);
  dir.write("scrape.txt", text);
  // Debian's interpreter: the package's module is installed for it.
  const std::string command = "/usr/bin/python3 " + dir.path("parser.py") + " <" + dir.path("scrape.txt") + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::unexpected("cannot run the parser");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::unexpected("the parser refused the scrape: " + out);
  Scrape s;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) return std::unexpected("parser line: " + line);
    if (line.starts_with("TYPE ")) {
      s.types[line.substr(5, space - 5)] = line.substr(space + 1);
    } else {
      s.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
  }
  return s;
}

// GET /metrics on the metrics port (which may open a moment after the
// page port), parsed.
std::expected<Scrape, std::string> scrape() {
  std::string last;
  for (int i = 0; i < 40; ++i) {
    auto r = support::request(web::kMetricsPort, "GET", "/metrics", {}, 5s);
    if (r && r->status == 200) {
      if (!r->header("Content-Type").starts_with("text/plain; version=0.0.4")) {
        return std::unexpected("Content-Type " + r->header("Content-Type"));
      }
      return parse(r->body);
    }
    last = r ? r->status_line : r.error();
    std::this_thread::sleep_for(50ms);
  }
  return std::unexpected("no scrape: " + last);
}

// Counters, and histograms' counts, are what the cases check.
bool counted(const std::string& key) {
  const std::string name = key.substr(0, key.find('{'));
  return name.ends_with("_total") || name.ends_with("_count");
}

// What a case expects a sample to move by, at least and at most.
struct Move {
  std::string key;
  double least, most;
};
Move by(std::string key, double n) { return {std::move(key), n, n}; }

std::string requests(const char* route, int code) {
  return "kalendoweb_http_requests_total{code=\"" + std::to_string(code) + "\",route=\"" + route + "\"}";
}
std::string timed(const char* route) {
  return std::string("kalendoweb_http_request_duration_seconds_count{route=\"") + route + "\"}";
}
std::string login_failures(const char* kind) {
  return std::string("kalendoweb_db_login_failures_total{kind=\"") + kind + "\"}";
}
const std::string kAccepted = "kalendoweb_http_connections_accepted_total{}";
const std::string kLogins = "kalendoweb_db_logins_total{}";
const std::string kLoginTimes = "kalendoweb_db_login_duration_seconds_count{}";
const std::string kStatements = "kalendoweb_db_statement_duration_seconds_count{}";
const std::string kRows = "kalendoweb_db_rows_read_total{}";
// Moves with every session that read rows, by their bytes: not checked.
const std::string kRowBytes = "kalendoweb_db_row_bytes_read_total{}";

// One page request that the service answered `status`, from a route that
// logs in and runs `statements` statements reading `rows` rows.
std::vector<Move> page(const char* route, int status, double statements, double rows) {
  return {by(requests(route, status), 1), by(timed(route), 1), by(kAccepted, 1), by(kLogins, 1), by(kLoginTimes, 1),
          by(kStatements, statements),    by(kRows, rows)};
}
// A request answered without the database.
std::vector<Move> answered(const char* route, int status) {
  return {by(requests(route, status), 1), by(timed(route), 1), by(kAccepted, 1)};
}

void load_fixture() {
  auto db = support::Database::open();
  ASSERT_TRUE(db) << db.error();
  // Five articles on 2022-03-14 (101 with both neighbours), two today;
  // texts long enough for the listings (which skip those of 10 bytes or less).
  auto r = db->exec(R"sql(
truncate articles;
insert into articles (id, title, content, slug, original_url, source_id, created_at)
select k, 'Naslov ' || k, 'Tekst clanka. Tekst.', case k when 101 then 'prvi-naslov' else 'naslov-' || k end,
       'https://arhiv.example.org/' || k, 1, timestamptz '2022-03-14 12:00:00+01' + (k - 100) * interval '1 minute'
from generate_series(100, 104) as k;
insert into articles (id, title, content, slug, original_url, source_id, created_at)
values (200, 'Danas', 'Tekst clanka. Tekst.', 'danas', 'https://arhiv.example.org/200', 1, now()),
       (201, 'Danas 2', 'Tekst clanka. Tekst.', 'danas-2', 'https://arhiv.example.org/201', 1, now());
)sql");
  ASSERT_TRUE(r) << r.error();
}

// Starts the cluster again however the test ends.
struct ClusterRestarter {
  ~ClusterRestarter() {
    if (support::cluster("start") != 0) ADD_FAILURE() << "scripts/pg-cluster start failed";
  }
};

void get(const char* target, int status) {
  auto r = support::get(target);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, status) << target;
}

struct Case {
  const char* name;
  std::function<void()> act;
  std::vector<Move> moves;
};

// Runs each case between two scrapes and checks every counter's move.
void run_cases(const std::vector<Case>& cases) {
  // The service's start was awaited by connecting to it; that connection may
  // still wait to be accepted. Connections are accepted in the order they
  // came, so once a later request is answered it has been counted.
  get("/a/b/c", 404);
  auto before = scrape();
  ASSERT_TRUE(before) << before.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    auto after = scrape();
    ASSERT_TRUE(after) << after.error();
    std::map<std::string, std::pair<double, double>> want;
    for (const Move& m : c.moves) {
      auto& w = want[m.key];
      w.first += m.least;
      w.second = std::min(1e18, w.second + m.most);
    }
    for (const auto& [key, value] : after->samples) {
      if (!counted(key) || key == kRowBytes) continue;
      const auto old = before->samples.find(key);
      const double moved = value - (old == before->samples.end() ? 0 : old->second);
      const auto w = want.find(key);
      const auto [least, most] = w == want.end() ? std::pair<double, double>{0, 0} : w->second;
      EXPECT_TRUE(moved >= least && moved <= most)
          << key << " moved by " << moved << ", want " << least << (most > least ? " or more" : "");
    }
    for (const auto& [key, range] : want) EXPECT_TRUE(after->samples.contains(key)) << key << " is missing";
    before = std::move(after);
  }
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    load_fixture();
    auto s = Service::start();
    ASSERT_TRUE(s) << s.error();
    web_ = std::move(*s);
  }
  std::unique_ptr<Service> web_;
};

TEST_F(Metrics, CountersMoveWithPagesAndOutages) {
  const std::vector<Case> cases = {
      {"front page", [] { get("/", 200); }, page("front", 200, 1, 2)},
      {"a day", [] { get("/dan/2022-03-14", 200); }, page("day", 200, 1, 5)},
      // The article and the two neighbours' addresses.
      {"an article", [] { get("/101/prvi-naslov", 200); }, page("article", 200, 3, 3)},
      {"a bad date: refused before the database", [] { get("/dan/2022-1-05", 404); }, answered("day", 404)},
      {"the router's redirect", [] { get("/dan/x/.", 301); }, answered("redirect", 301)},
      {"the router's 404", [] { get("/a/b/c", 404); }, answered("not_found", 404)},
      {"a missing article: no row is no failure", [] { get("/999/nema", 404); }, page("article", 404, 1, 0)},
      {"a request the server cannot read",
       [] {
         auto r = support::exchange("GET / HTTP/1.1\r\n\r\n");
         ASSERT_TRUE(r) << r.error();
         ASSERT_EQ(r->responses.size(), 1u);
         EXPECT_EQ(r->responses[0].status, 400);
       },
       {by("kalendoweb_http_requests_refused_total{code=\"400\"}", 1), by(kAccepted, 1)}},
      {"the database stopped",
       [] {
         ClusterRestarter restart;
         ASSERT_EQ(support::cluster("stop"), 0);
         get("/", 500);
         get("/101/prvi-naslov", 404);
       },
       std::vector<Move>{by(requests("front", 500), 1), by(timed("front"), 1), by(requests("article", 404), 1),
                         by(timed("article"), 1), by(kAccepted, 2), by(kLogins, 2), by(kLoginTimes, 2),
                         by(login_failures("refused"), 2)}},
      {"and back", [] { get("/", 200); }, page("front", 200, 1, 2)},
  };
  run_cases(cases);
}

// A frozen database holds a page's login; the metrics port still answers
// at once, showing the request and the login in progress.
TEST_F(Metrics, AnswersWhileTheDatabaseIsFrozen) {
  std::string pid = [] {
    FILE* p = ::popen("scripts/pg-cluster pid", "r");
    char buf[32] = {};
    if (p) {
      (void)std::fgets(buf, sizeof buf, p);
      ::pclose(p);
    }
    return std::string(buf);
  }();
  const pid_t postmaster = static_cast<pid_t>(std::atol(pid.c_str()));
  ASSERT_GT(postmaster, 0) << "scripts/pg-cluster pid: " << pid;
  ASSERT_EQ(::kill(postmaster, SIGSTOP), 0);
  std::thread reader([] { get("/", 200); });
  std::expected<Scrape, std::string> during = std::unexpected("none");
  for (int i = 0; i < 100; ++i) {
    during = scrape();
    if (!during || during->samples["kalendoweb_db_logins_in_progress{}"] == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(postmaster, SIGCONT);
  reader.join();
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(during->samples["kalendoweb_db_logins_in_progress{}"], 1);
  EXPECT_EQ(during->samples["kalendoweb_http_requests_in_flight{}"], 1);
  EXPECT_EQ(during->samples["kalendoweb_db_sessions_open{}"], 1);
  auto after = scrape();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->samples["kalendoweb_db_logins_in_progress{}"], 0);
  EXPECT_EQ(after->samples["kalendoweb_http_requests_in_flight{}"], 0);
  EXPECT_EQ(after->samples["kalendoweb_db_sessions_open{}"], 0);
  EXPECT_EQ(after->samples[requests("front", 200)], 1);
}

// The families have the types Prometheus expects of their names, the
// gauges say what the process is, and the endpoint answers GET /metrics
// only.
TEST_F(Metrics, ExpositionAndEndpoint) {
  auto s = scrape();
  ASSERT_TRUE(s) << s.error();
  const std::pair<const char*, const char*> types[] = {
      {"kalendoweb_http_requests", "counter"},
      {"kalendoweb_http_request_duration_seconds", "histogram"},
      {"kalendoweb_http_requests_in_flight", "gauge"},
      {"kalendoweb_db_login_failures", "counter"},
      {"kalendoweb_db_login_duration_seconds", "histogram"},
      {"kalendoweb_db_statement_duration_seconds", "histogram"},
      {"kalendoweb_templates_built", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(s->types[name], type) << name;
  EXPECT_EQ(s->samples["kalendoweb_templates_built{}"], 1);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(s->samples["kalendoweb_templates_built_timestamp_seconds{}"], now, 60);
  EXPECT_NEAR(s->samples["process_start_time_seconds{}"], now, 60);
  EXPECT_GT(s->samples["process_resident_memory_bytes{}"], 1 << 20);
  EXPECT_GT(s->samples["process_open_fds{}"], 3);
  bool versioned = false;
  for (const auto& [key, value] : s->samples)
    versioned |= key.starts_with("kalendoweb_build_info{version=") && value == 1;
  EXPECT_TRUE(versioned);

  struct Probe {
    const char* method;
    const char* target;
    int status;
  };
  for (Probe p : {Probe{"POST", "/metrics", 405}, Probe{"HEAD", "/metrics", 405}, Probe{"GET", "/", 404},
                  Probe{"GET", "/metrics/x", 404}}) {
    SCOPED_TRACE(std::string(p.method) + " " + p.target);
    auto r = support::request(web::kMetricsPort, p.method, p.target);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, p.status);
    if (p.status == 405) {
      EXPECT_EQ(r->header("Allow"), "GET");
    }
  }
}

// A wrong password shows as failed logins of kind "auth", with the answers
// the pages always gave.
TEST(MetricsLogin, WrongPasswordCountsAsAuth) {
  load_fixture();
  auto s = Service::start(support::source_dir(),
                          {"KALENDOWEB_DB_PASSWORD=not-the-password", "KALENDOWEB_DB_PASSWORD_FILE=", "PGPASSWORD="});
  ASSERT_TRUE(s) << s.error();
  run_cases({
      {"front and an article",
       [] {
         get("/", 500);
         get("/101/prvi-naslov", 404);
       },
       std::vector<Move>{by(requests("front", 500), 1), by(timed("front"), 1), by(requests("article", 404), 1),
                         by(timed("article"), 1), by(kAccepted, 2), by(kLogins, 2), by(kLoginTimes, 2),
                         by(login_failures("auth"), 2)}},
  });
}

}  // namespace
