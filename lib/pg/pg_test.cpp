// Runs against the test cluster on localhost:5432 (scripts/pg-cluster start)
// as the role kalendo, with the password the tests share with the service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/pg/pg.h"
#include "lib/pg/session.h"
#include "tests/support/database.h"
#include "tests/support/libpq_errors.h"

namespace pg {
namespace {

using namespace std::chrono_literals;

std::string conninfo(int port = 5432) { return support::cluster_conninfo(port); }

// The first column of a one-row, one-column query, as text.
std::string one(Handle& h, const std::string& sql) {
  auto st = h.prepare(sql, 0);
  if (!st) return "error: " + st.error().message;
  auto rows = st->query({});
  if (!rows) return "error: " + rows.error().message;
  std::string v;
  if (auto r = rows->scan_single(v); !r) return "error: " + r.error().message;
  return v;
}

TEST(Handle, ConnectsOnTheFirstStatementOnly) {
  Handle h(conninfo());
  EXPECT_FALSE(h.connected());
  EXPECT_EQ(one(h, "select current_user"), "kalendo");
  EXPECT_TRUE(h.connected());
  EXPECT_FALSE(h.parameter("TimeZone").empty());
}

// The process's session observer hears of each session twice, and of the
// row data it read when it closes; a session made before a change of
// observer still reports to the one it was made under.
struct Heard {
  int opened = 0;
  int closed = 0;
  std::size_t row_bytes = 0;
};
Heard first, second;
const SessionObserver kFirst{[]() noexcept { ++first.opened; },
                             [](std::size_t n) noexcept { ++first.closed, first.row_bytes += n; }};
const SessionObserver kSecond{[]() noexcept { ++second.opened; },
                              [](std::size_t n) noexcept { ++second.closed, second.row_bytes += n; }};

TEST(Handle, TellsTheSessionObserverOfItsLifeAndRowData) {
  set_session_observer(&kFirst);
  {
    Handle h(conninfo());
    EXPECT_EQ(first.opened, 1);
    EXPECT_EQ(one(h, "select repeat('x', 100000)").size(), 100000U);
    set_session_observer(&kSecond);
    Handle unused(conninfo());
    EXPECT_EQ(first.closed, 0);
  }
  set_session_observer(nullptr);
  { Handle none(conninfo()); }
  EXPECT_EQ(first.opened, 1);
  EXPECT_EQ(first.closed, 1);
  EXPECT_GE(first.row_bytes, 100000U);
  EXPECT_EQ(second.opened, 1);
  EXPECT_EQ(second.closed, 1);
  EXPECT_EQ(second.row_bytes, 0U);
}

// The observer hears of each login, how it failed, and of each statement
// run with its rows and whether it failed.
struct Logins {
  int began = 0;
  std::vector<LoginFailure> ended;
  std::vector<std::pair<bool, std::size_t>> statements;  // failed, rows
};
Logins logins;
const SessionObserver kLogins{[]() noexcept {}, [](std::size_t) noexcept {}, []() noexcept { ++logins.began; },
                              [](LoginFailure f, std::chrono::nanoseconds took) noexcept {
                                if (took.count() > 0) logins.ended.push_back(f);
                              },
                              [](bool failed, std::chrono::nanoseconds took, std::size_t rows) noexcept {
                                if (took.count() > 0) logins.statements.emplace_back(failed, rows);
                              }};

// A loopback listener that never accepts: the kernel completes the
// handshake, and a login then waits for an answer that does not come.
struct SilentListener {
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd >= 0) close(fd);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int fd = -1;
  int port = 0;
};

TEST(Handle, TellsTheSessionObserverOfLoginsAndStatements) {
  SilentListener silent;
  struct Case {
    const char* name;
    std::string conninfo;
    LoginFailure failure;
  } cases[] = {
      {"logged in", conninfo(), LoginFailure::None},
      {"no server", "host=localhost port=1 user=kalendo dbname=kalendoweb sslmode=disable", LoginFailure::Refused},
      {"wrong password", "host=localhost port=5432 user=kalendo dbname=kalendoweb sslmode=disable password=wrong",
       LoginFailure::Auth},
      {"no such role", "host=localhost port=5432 user=nosuchrole dbname=kalendoweb sslmode=disable password=x",
       LoginFailure::Auth},
      // Refused after the password was taken: libpq cannot tell it apart.
      {"no such database", conninfo() + " dbname=nosuchdb", LoginFailure::Auth},
      {"malformed", "host=localhost port", LoginFailure::Other},
      {"server silent", conninfo(silent.port), LoginFailure::Timeout},
  };
  set_session_observer(&kLogins);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logins = {};
    Handle h(c.conninfo);
    h.set_deadline(std::chrono::steady_clock::now() + 500ms);
    auto st = h.prepare("select 1", 0);
    EXPECT_EQ(st.has_value(), c.failure == LoginFailure::None);
    EXPECT_EQ(logins.began, 1);
    EXPECT_EQ(logins.ended, std::vector<LoginFailure>{c.failure});
  }
  logins = {};
  {
    Handle h(conninfo());
    EXPECT_EQ(one(h, "select 'x'"), "x");
    auto st = h.prepare("select generate_series(1, 5)", 0);
    ASSERT_TRUE(st.has_value());
    auto rows = st->query({});
    ASSERT_TRUE(rows.has_value());
    while (rows->next()) {
    }
    auto partly = st->query({});  // two of five rows read, then closed
    ASSERT_TRUE(partly.has_value());
    EXPECT_TRUE(partly->next() && partly->next());
    EXPECT_TRUE(partly->close().has_value());
    EXPECT_EQ(one(h, "select * from no_such_table").substr(0, 13), "error: ERROR:");
  }
  set_session_observer(nullptr);
  using Ran = std::pair<bool, std::size_t>;
  EXPECT_EQ(logins.statements, (std::vector<Ran>{{false, 1}, {false, 5}, {false, 2}, {true, 0}}));
}

TEST(Handle, ConnectionFailuresAreTheFirstStatementsError) {
  struct Case {
    std::string conninfo;
    std::string want;
  };
  const Case cases[] = {
      // Every address localhost resolves to refuses: one entry each.
      {"host=localhost port=1 user=kalendo dbname=kalendoweb sslmode=disable", support::localhost_failure(1)},
      {"host=localhost port", "missing \"=\" after \"port\" in connection info string"},
      {conninfo() + " dbname=nosuchdb",
       support::localhost_failure(5432, "FATAL:  database \"nosuchdb\" does not exist")},
  };
  for (const Case& c : cases) {
    Handle h(c.conninfo);
    auto st = h.prepare("select 1", 0);
    ASSERT_FALSE(st.has_value()) << c.conninfo;
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_FALSE(h.connected());
  }
}

// The test cluster listens wherever localhost points, so a client's first
// attempt reaches it: no address of this host refuses.
TEST(Handle, TheClusterListensOnEveryAddressOfLocalhost) {
  const std::string seen = support::localhost_failure(5432, "(accepted)");
  EXPECT_TRUE(seen.ends_with("(accepted)")) << seen;
  EXPECT_EQ(seen.find("Connection refused"), std::string::npos) << seen;
}

// A statement is parsed with its first run, so the server's refusal is that
// run's error, whether or not the run is the last; the flight it came in is
// read to its end, and the handle stays usable.
TEST(Handle, ServerErrorsKeepTheirWords) {
  Handle h(conninfo());
  for (bool last : {false, true}) {
    auto st = h.prepare("select * from no_such_table", 0);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    auto rows = last ? st->query_last({}) : st->query({});
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().message.starts_with("ERROR:  relation \"no_such_table\" does not exist"))
        << rows.error().message;
    EXPECT_NE(rows.error().message.back(), '\n');
    EXPECT_TRUE(h.idle());
    EXPECT_EQ(one(h, "select 'still here'"), "still here");
  }
}

class Table : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.exec("create temp table t (i bigint, s text, ts timestamp, tz timestamptz)").has_value());
  }
  Handle h_{conninfo()};
};

TEST_F(Table, UntypedParametersTakeTheColumnsTypes) {
  auto insert = h_.prepare("insert into t values ($1, $2, $3, $4)", 4);
  ASSERT_TRUE(insert.has_value()) << insert.error().message;
  ASSERT_TRUE(insert
                  ->exec({int64_t{-9223372036854775807 - 1}, "it's \\ \"quoted\"", "2022-03-14 08:05:09",
                          "2022-03-14 08:05:09+01"})
                  .has_value());
  ASSERT_TRUE(insert->exec({42, "", nullptr, nullptr}).has_value());
  auto bad = insert->exec({"forty", "x", nullptr, nullptr});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("ERROR:  invalid input syntax for type bigint: \"forty\""))
      << bad.error().message;

  auto select = h_.prepare("select i, s from t where i < $1 order by i", 1);
  ASSERT_TRUE(select.has_value());
  auto rows = select->query({100});
  ASSERT_TRUE(rows.has_value());
  std::vector<std::pair<int64_t, std::string>> got;
  while (rows->next()) {
    int64_t i = 0;
    std::string s;
    ASSERT_TRUE(rows->scan(i, s).has_value());
    got.emplace_back(i, s);
  }
  EXPECT_FALSE(rows->err());
  const std::vector<std::pair<int64_t, std::string>> want = {{INT64_MIN, "it's \\ \"quoted\""}, {42, ""}};
  EXPECT_EQ(got, want);
}

TEST_F(Table, ScanErrors) {
  ASSERT_TRUE(h_.exec("insert into t values (null, null, null, null)").has_value());
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"select i from t", "sql: Scan error on column index 0, name \"i\": converting NULL to int is unsupported"},
      {"select 1::bigint, s from t",
       "sql: Scan error on column index 1, name \"s\": converting NULL to string is unsupported"},
      {"select 'x'::text, 2::bigint, ts from t",
       "sql: Scan error on column index 2, name \"ts\": converting NULL to time is unsupported"},
      {"select 'abc'::text as \"we\"\"ird\\\"",
       "sql: Scan error on column index 0, name \"we\\\"ird\\\\\": converting \"abc\" to int: invalid syntax"},
      {"select 99999999999999999999::numeric as n",
       "sql: Scan error on column index 0, name \"n\": converting \"99999999999999999999\" to int: value out of "
       "range"},
      {"select 1.5::float8 as f",
       "sql: Scan error on column index 0, name \"f\": converting \"1.5\" to int: "
       "invalid syntax"},
      {"select 'infinity'::timestamp as created_at",
       "sql: Scan error on column index 0, name \"created_at\": cannot store \"infinity\" as a point in time"},
      {"select '-infinity'::timestamptz as created_at",
       "sql: Scan error on column index 0, name \"created_at\": cannot store \"-infinity\" as a point in time"},
      {"select i from t where false", "sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    auto st = h_.prepare(c.sql, 0);
    ASSERT_TRUE(st.has_value()) << c.sql << ": " << st.error().message;
    auto rows = st->query({});
    ASSERT_TRUE(rows.has_value()) << c.sql;
    // Each case's last column is the failing one; the ones before it fit.
    std::string a;
    int64_t b = 0;
    Timestamp tsv;
    int64_t i = 0;
    std::expected<void, Error> r;
    const std::string sql = c.sql;
    if (sql.find(", ts") != std::string::npos) {
      r = rows->scan_single(a, b, tsv);
    } else if (sql.find(", s") != std::string::npos) {
      r = rows->scan_single(b, a);
    } else if (sql.find("created_at") != std::string::npos) {
      r = rows->scan_single(tsv);
    } else {
      r = rows->scan_single(i);
    }
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().message, c.want);
  }
  // The handle is still in step after every failed read.
  EXPECT_EQ(one(h_, "select count(*)::text from t"), "1");
}

// Timestamps of both kinds in several session zones must land on the instant
// and offset the server itself computes.
TEST_F(Table, TimestampsMatchTheServersInstantAndOffset) {
  const char* zones[] = {"UTC", "Europe/Sarajevo", "Asia/Kolkata", "America/St_Johns", "Europe/Amsterdam"};
  const char* values[] = {
      "2022-03-14 08:05:09.123456+00", "2022-07-01 23:30:00+00",    "1900-01-01 00:00:00+00",
      "0999-06-15 12:00:00+00",        "0044-03-15 12:00:00+00 BC", "10000-01-01 00:00:00.5+00",
      "1969-12-31 23:59:59.75+00",     "294276-12-31 23:59:59+00",
  };
  auto insert = h_.prepare("insert into t (ts, tz) values ($1, $2)", 2);
  ASSERT_TRUE(insert.has_value());
  for (const char* v : values) ASSERT_TRUE(insert->exec({v, v}).has_value()) << v;

  for (const char* zone : zones) {
    ASSERT_TRUE(h_.exec(std::string("set timezone to '") + zone + "'").has_value());
    auto st = h_.prepare(
        "select ts, tz, extract(epoch from ts)::text, extract(epoch from tz)::text, "
        "extract(timezone from tz)::bigint from t",
        0);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    auto rows = st->query({});
    ASSERT_TRUE(rows.has_value());
    int n = 0;
    while (rows->next()) {
      Timestamp ts, tz;
      std::string ts_epoch, tz_epoch;
      int64_t offset = 0;
      ASSERT_TRUE(rows->scan(ts, tz, ts_epoch, tz_epoch, offset).has_value());
      auto epoch = [](const Timestamp& t) {
        // The server's epoch text has six decimals at most.
        const int64_t micros = t.nanos / 1000;
        const bool negative = t.seconds.time_since_epoch().count() < 0 && micros > 0;
        int64_t whole = t.seconds.time_since_epoch().count() + (negative ? 1 : 0);
        int64_t frac = negative ? 1000000 - micros : micros;
        char text[48];
        std::snprintf(text, sizeof text, "%s%lld.%06lld", whole == 0 && negative ? "-" : "",
                      static_cast<long long>(whole), static_cast<long long>(frac));
        return std::string(text);
      };
      EXPECT_EQ(epoch(tz), tz_epoch) << zone << " " << values[n];
      EXPECT_EQ(tz.offset_seconds, offset) << zone << " " << values[n];
      EXPECT_EQ(epoch(ts), ts_epoch) << zone << " " << values[n];
      EXPECT_EQ(ts.offset_seconds, 0);
      EXPECT_EQ(ts.zone, "");
      ++n;
    }
    EXPECT_FALSE(rows->err());
    EXPECT_EQ(n, static_cast<int>(std::size(values)));
  }
}

TEST(Rows, AFailureInMidStreamIsAnError) {
  Handle h(conninfo());
  auto st = h.prepare("select g, 1 / (g - 5) from generate_series(1, 10) g", 0);
  ASSERT_TRUE(st.has_value());
  auto rows = st->query({});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  int n = 0;
  while (rows->next()) ++n;
  EXPECT_EQ(n, 4);
  ASSERT_TRUE(rows->err().has_value());
  EXPECT_EQ(rows->err()->message, "ERROR:  division by zero");
}

TEST(Rows, AnAbandonedStreamDoesNotDisturbTheNextStatement) {
  Handle h(conninfo());
  auto st = h.prepare("select g from generate_series(1, $1::int) g", 1);
  ASSERT_TRUE(st.has_value());
  for (int run = 0; run < 2; ++run) {
    auto rows = st->query({100000});
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(rows->next());
    int64_t g = 0;
    ASSERT_TRUE(rows->scan(g).has_value());
    EXPECT_EQ(g, 1);
  }
  EXPECT_EQ(one(h, "select 'next'"), "next");
}

TEST(Statement, IsOnTheServerFromItsFirstRunUntilDestroyed) {
  Handle h(conninfo());
  const std::string count = "select count(*)::text from pg_prepared_statements";
  {
    auto st = h.prepare("select 1", 0);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(one(h, count), "1");  // the counting statement only
    ASSERT_TRUE(st->exec({}).has_value());
    EXPECT_EQ(one(h, count), "2");
  }
  EXPECT_EQ(one(h, count), "1");
}

// The last run takes the deallocation along: the statement is gone from the
// server once its rows are done, before the Statement is, also when the run
// fails or its rows are left unread, and it runs no more.
TEST(Statement, ItsLastRunDeallocatesIt) {
  Handle h(conninfo());
  const std::string count = "select count(*)::text from pg_prepared_statements";
  auto st = h.prepare("select (10 / g)::text from generate_series($1::int, 3) g", 1);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->exec({1}).has_value());
  {
    auto rows = st->query_last({2});
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    std::string v;
    ASSERT_TRUE(rows->next());
    ASSERT_TRUE(rows->scan(v).has_value());
    EXPECT_EQ(v, "5");
    ASSERT_TRUE(rows->next());
    EXPECT_FALSE(rows->next());
    EXPECT_FALSE(rows->err().has_value());
    EXPECT_TRUE(h.idle());
  }
  EXPECT_EQ(one(h, count), "1");
  auto again = st->query({1});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "statement is closed");

  struct Case {
    const char* name;
    int from;
    bool read;
  };
  for (const Case& c : {Case{"failing run", 0, true}, Case{"rows left unread", -100000, false}}) {
    auto other = h.prepare("select (10 / g)::text from generate_series($1::int, 3) g", 1);
    ASSERT_TRUE(other.has_value());
    {
      auto rows = other->query_last({c.from});
      if (c.read) {
        ASSERT_FALSE(rows.has_value()) << c.name;
        EXPECT_EQ(rows.error().message, "ERROR:  division by zero");
      } else {
        ASSERT_TRUE(rows.has_value()) << c.name;
        ASSERT_TRUE(rows->next());
        EXPECT_FALSE(h.idle());
      }
    }
    EXPECT_TRUE(h.idle()) << c.name;
    EXPECT_EQ(one(h, count), "1") << c.name;
  }
}

// The deallocation's answer is read before the statement is gone, also
// after rows were left unread: the connection is idle, so closing it is an
// orderly end a session pooler can keep the server connection through.
TEST(Statement, LeavesTheConnectionIdleWhenDestroyed) {
  Handle h(conninfo());
  {
    auto st = h.prepare("select generate_series(1, 1000)", 0);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    auto rows = st->query({});
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    int64_t first = 0;
    ASSERT_TRUE(rows->next());
    ASSERT_TRUE(rows->scan(first).has_value());
    EXPECT_FALSE(h.idle());
  }
  EXPECT_TRUE(h.idle());
  EXPECT_EQ(one(h, "select count(*)::text from pg_prepared_statements"), "1");
  EXPECT_TRUE(h.idle());
}

TEST(Statement, SurvivesALostConnection) {
  Handle h(conninfo());
  auto st = h.prepare("select ($1::int + 1)::text", 1);
  ASSERT_TRUE(st.has_value());
  auto killed = h.exec("select pg_terminate_backend(pg_backend_pid())");
  ASSERT_FALSE(killed.has_value());
  EXPECT_TRUE(killed.error().message.starts_with("FATAL:  terminating connection due to administrator command"))
      << killed.error().message;
  EXPECT_FALSE(h.connected());
  auto rows = st->query({41});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  std::string v;
  ASSERT_TRUE(rows->scan_single(v).has_value());
  EXPECT_EQ(v, "42");
}

TEST(Deadline, AStatementThatRunsPastItIsAbandoned) {
  Handle h(conninfo());
  ASSERT_EQ(one(h, "select 'up'"), "up");
  auto st = h.prepare("select pg_sleep(5)::text", 0);
  ASSERT_TRUE(st.has_value());
  const auto start = std::chrono::steady_clock::now();
  h.set_deadline(start + 200ms);
  auto rows = st->query({});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message, "the database did not answer in time");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(h.connected());
  // Past the deadline nothing waits any more, not even a new connection.
  EXPECT_EQ(one(h, "select 1"), "error: the database did not answer in time");
  h.clear_deadline();
  EXPECT_EQ(one(h, "select 'again'"), "again");
}

TEST(Deadline, AServerThatNeverAnswersCannotHoldTheConnect) {
  // A listener that never accepts: the kernel completes the handshake, and
  // the login then waits for an answer that does not come.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Handle h(conninfo(ntohs(addr.sin_port)));
  const auto start = std::chrono::steady_clock::now();
  h.set_deadline(start + 200ms);
  auto st = h.prepare("select 1", 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "the database did not answer in time");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  close(fd);
}

}  // namespace
}  // namespace pg
