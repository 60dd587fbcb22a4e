// Runs against the test cluster on localhost:5432 (scripts/pg-cluster start)
// with the password the cluster was started with (KALENDOWEB_DB_PASSWORD).
// The tests own the articles table while they run (ctest's resource lock
// kalendoweb_db): they empty it, fill it, and some stop the server.
#include "internal/database/articles.h"

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lib/pg/pg.h"
#include "tests/support/libpq_errors.h"

namespace database {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  // The old value is copied into a string before setenv runs, since setenv may invalidate the
  // pointer getenv returned. A nullopt value removes the variable, which is not the same as
  // setting it to the empty string.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
    // tzset makes the C library read TZ again; localtime_r is not required to do that by itself.
    if (name_ == "TZ") tzset();
  }
  // Objects in one scope are destroyed in reverse order, so two overrides of the same name unwind
  // to the value from before the first.
  ~EnvVar() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
    if (name_ == "TZ") tzset();
  }
  // A copy would restore the variable a second time, possibly in the middle of another override.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A column value for an inserted row: text, or NULL.
using Value = std::optional<std::string>;

// The defaults make a row that the listing for kDay accepts: a time inside the day and content
// longer than ten characters. A test names just the columns it is about, and the id.
struct Row {
  int64_t id;
  Value created_at = "2022-03-14 12:00:00+00";
  Value content = "long enough content";
  Value title = "title";
  // Two layers tell "not given" from NULL: `.slug = Value{}` sets the outer optional to an empty
  // inner one, and insert() then writes NULL instead of "s<id>".
  std::optional<Value> slug = std::nullopt;  // unset: "s<id>"
  Value original_url = "https://example.com/a";
  Value source_id = "1";
};

pg::Param p(const Value& v) { return v ? pg::Param(*v) : pg::Param(nullptr); }

// The ids listed, or read before the failure.
std::vector<int64_t> ids(const ListingResult& day) {
  std::vector<int64_t> ids;
  for (const auto& a : day ? *day : day.error().articles_before) ids.push_back(a.ID);
  return ids;
}

// The "(no error)" text lets a test compare success and failure with the same EXPECT_EQ, and a
// failed comparison prints the real error.
std::string message(const std::optional<Error>& e) { return e ? e->message : "(no error)"; }
std::string message(const ListingResult& day) { return day ? "(no error)" : day.error().message; }

// Returns the status from std::system, 0 when the command succeeded. The scripts are named by
// relative path, so the tests must run from the directory that holds scripts/.
int shell(const std::string& command) { return std::system(command.c_str()); }

// Every test starts with an empty table. Helpers open their own connections through Connect(), so
// they follow whatever password and PG* variables are in force at the time of the call.
class Articles : public ::testing::Test {
 public:
  void SetUp() override {
    // value_or folds the error of an unreadable password file into "no password", so both end in
    // this message. A fatal failure here skips the test body.
    ASSERT_TRUE(configured_password().value_or(std::nullopt).has_value())
        << "set KALENDOWEB_DB_PASSWORD to the test cluster's password";
    exec("truncate articles");
  }

  void TearDown() override {
    // Runs after a failed test too. The table is emptied first, so the type change has no rows to
    // convert; it undoes the alter made by the test for timestamps without a zone.
    exec("truncate articles; alter table articles alter column created_at type timestamp with time zone");
  }

  // Runs setup SQL on a connection of its own, as the table's owner.
  void exec(const std::string& sql) {
    // A failing ASSERT leaves just this helper, and the calling test goes on.
    auto store = Connect();
    ASSERT_TRUE(store.has_value());
    auto r = store->handle().exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  void insert(std::initializer_list<Row> rows, const std::string& table = "articles") {
    auto store = Connect();
    ASSERT_TRUE(store.has_value());
    // The table name is pasted into the SQL, which allows a name with a schema such as
    // kw_stream.rows. The values go as parameters, and the created_at text is parsed by the
    // server; text without an offset would be read in the session's zone for a column with time
    // zone.
    auto insert = store->handle().prepare(
        "insert into " + table +
            " (id, title, content, slug, original_url, source_id, created_at) values ($1, $2, $3, $4, $5, $6, $7)",
        7);
    ASSERT_TRUE(insert.has_value()) << insert.error().message;
    for (const Row& r : rows) {
      const Value slug = r.slug ? *r.slug : Value("s" + std::to_string(r.id));
      auto done =
          insert->exec({r.id, p(r.title), p(r.content), p(slug), p(r.original_url), p(r.source_id), p(r.created_at)});
      ASSERT_TRUE(done.has_value()) << r.id << ": " << done.error().message;
    }
  }

  // Succeeds even while the server is down, because Connect() merely builds the Store. The
  // password is read here, but libpq reads its PG* variables when the first statement connects, so
  // an EnvVar for one of those must still be alive then.
  static Store open() {
    auto store = Connect();
    EXPECT_TRUE(store.has_value());
    return std::move(*store);
  }
};

// The date of Row's default created_at.
constexpr year_month_day kDay = 2022y / March / 14;

// A day runs from its midnight up to, but not including, the next one, and content needs more than
// ten characters. The expected ids assume a session zone of UTC.
TEST_F(Articles, DayBoundsContentFilterAndIdOrder) {
  insert({
      {.id = 1, .created_at = "2022-03-13 23:59:59.999999+00"},
      {.id = 2, .created_at = "2022-03-14 00:00:00+00"},  // the midnight that starts the day
      {.id = 3, .created_at = "2022-03-14 23:59:59.999999+00"},
      {.id = 4, .created_at = "2022-03-15 00:00:00+00"},
      {.id = 5, .content = "ten chars!"},
      {.id = 6, .content = "eleven char"},
      {.id = 7, .content = "čćžšđčćžšđ"},  // ten characters, twenty bytes
      {.id = 8, .content = std::nullopt},
      {.id = 9, .created_at = std::nullopt},
      {.id = 10, .created_at = "2022-03-14 01:00:00+00"},
      {.id = 11, .created_at = "9999-12-31 23:00:00+00"},
      {.id = 12, .created_at = "0001-12-31 23:00:00+00 BC"},
  });
  Store store = open();
  ListingResult day = ArticlesForDay(store, kDay);
  EXPECT_EQ(message(day), "(no error)");
  // Id 10 comes first although it was created at 01:00, before id 3 at 23:59:59: the order is by
  // falling id, not by time. Id 7 would be listed if bytes were counted, and the NULLs of 8 and 9
  // match no condition.
  EXPECT_EQ(ids(day), (std::vector<int64_t>{10, 6, 3, 2}));

  ListingResult before = ArticlesForDay(store, 2022y / March / 13);
  EXPECT_TRUE(before) << message(before);
  EXPECT_EQ(ids(before), (std::vector<int64_t>{1}));

  // A day without articles is a success with an empty list, not an error.
  ListingResult empty = ArticlesForDay(store, 2022y / March / 16);
  ASSERT_TRUE(empty) << message(empty);
  EXPECT_TRUE(empty->empty());

  // The next day's date text grows a fifth year digit; year 0 is 1 BC.
  ListingResult last = ArticlesForDay(store, 9999y / December / 31);
  EXPECT_EQ(message(last), "(no error)");
  EXPECT_EQ(ids(last), (std::vector<int64_t>{11}));
  ListingResult year_zero = ArticlesForDay(store, 0y / December / 31);
  EXPECT_EQ(message(year_zero), "(no error)");
  EXPECT_EQ(ids(year_zero), (std::vector<int64_t>{12}));
}

TEST_F(Articles, DayRowsCarryEveryFieldAndKeepTheirContent) {
  insert({{.id = 42,
           .created_at = "2022-03-14 08:05:09+00",
           .content = "line one\nline two",
           .title = "Naslov",
           .slug = "neki-clanak",
           .original_url = "https://example.com/x?y=1",
           .source_id = "3"},
          {.id = 43, .source_id = "7"}});
  Store store = open();
  ListingResult day = ArticlesForDay(store, kDay);
  ASSERT_TRUE(day) << message(day);
  // Id 43 is listed first, so the fully specified row 42 is at index 1. Its line feed stays as
  // stored, unlike in ArticleByID, which adds <br> tags.
  ASSERT_EQ(day->size(), 2u);
  EXPECT_EQ((*day)[0].SourceName, "zarnik");
  const model::DisplayArticle& a = (*day)[1];
  EXPECT_EQ(a.ID, 42);
  EXPECT_EQ(a.Title, "Naslov");
  EXPECT_EQ(a.Content, "line one\nline two");
  EXPECT_EQ(a.Slug, "neki-clanak");
  EXPECT_EQ(a.OriginalUrl, "https://example.com/x?y=1");
  EXPECT_EQ(a.SourceId, 3);
  EXPECT_TRUE(a.CreatedAt.set);
  EXPECT_EQ(a.CreatedAt.seconds, sys_days{kDay} + 8h + 5min + 9s);
  EXPECT_EQ(a.CreatedAt.offset_seconds, 0);
  // The text is month, day, year: 03.14.2022 is 14 March.
  EXPECT_EQ(a.FormatedCreatedAt, "03.14.2022. 08:05:09");
  EXPECT_EQ(a.SourceName, "bljesak");
}

TEST_F(Articles, TimestampWithoutZoneIsTheStoredWallClock) {
  // TearDown() turns the column back into one with time zone.
  exec("alter table articles alter column created_at type timestamp");
  EnvVar session_zone("PGTZ", "Asia/Kolkata");  // must not matter for this kind
  insert({
      {.id = 1, .created_at = "2022-03-13 23:59:59.999999"},
      {.id = 2, .created_at = "2022-03-14 00:00:00"},
      {.id = 3, .created_at = "2022-03-14 23:59:59.999999"},
      {.id = 4, .created_at = "2022-03-15 00:00:00"},
  });
  Store store = open();
  ListingResult day = ArticlesForDay(store, kDay);
  ASSERT_TRUE(day) << message(day);
  ASSERT_EQ(ids(day), (std::vector<int64_t>{3, 2}));
  const model::Time& t = (*day)[0].CreatedAt;
  EXPECT_EQ(t.seconds, sys_days{kDay} + 23h + 59min + 59s);
  // The stored fraction .999999 is 999999 microseconds, hence 999999000 nanoseconds. The formatted
  // text below drops the fraction instead of rounding up to the next midnight.
  EXPECT_EQ(t.nanos, 999999000);
  EXPECT_EQ(t.offset_seconds, 0);
  EXPECT_EQ(t.zone, "");
  EXPECT_EQ((*day)[0].FormatedCreatedAt, "03.14.2022. 23:59:59");
}

// In mid-March Sarajevo is one hour ahead of UTC, so the 14th runs from 23:00 UTC on the 13th to
// 23:00 UTC on the 14th. The inserted times carry +00, so the session zone does not shift them on
// the way in.
TEST_F(Articles, TimestampWithZoneIsReadInTheSessionZone) {
  EnvVar session_zone("PGTZ", "Europe/Sarajevo");
  EnvVar host_zone("TZ", "Europe/Sarajevo");
  insert({
      {.id = 1, .created_at = "2022-03-13 22:59:59+00"},  // 23:59:59 CET on the 13th
      {.id = 2, .created_at = "2022-03-13 23:30:00+00"},  // 00:30 CET on the 14th
      {.id = 3, .created_at = "2022-03-14 23:00:00+00"},  // midnight CET starting the 15th
  });
  Store store = open();
  ListingResult day = ArticlesForDay(store, kDay);
  ASSERT_TRUE(day) << message(day);
  ASSERT_EQ(ids(day), (std::vector<int64_t>{2}));
  const model::DisplayArticle& a = (*day)[0];
  // The field seconds holds the instant in UTC, still on the 13th; adding the offset of 3600 gives
  // the 00:30 on the 14th that is displayed.
  EXPECT_EQ(a.CreatedAt.seconds, sys_days{2022y / March / 13} + 23h + 30min);
  EXPECT_EQ(a.CreatedAt.offset_seconds, 3600);
  EXPECT_EQ(a.CreatedAt.zone, "CET");
  EXPECT_EQ(a.FormatedCreatedAt, "03.14.2022. 00:30:00");

  // The same day asked for as a point in time: its date in its own offset.
  model::Time late_evening;
  late_evening.seconds = sys_days{2022y / March / 13} + 23h + 30min;  // 01:30 on the 14th at +02
  late_evening.offset_seconds = 7200;
  late_evening.set = true;
  // Taking the date in UTC would ask for the 13th and return id 1, which is 23:59:59 CET on that
  // day.
  EXPECT_EQ(ids(ArticlesForDay(store, late_evening)), (std::vector<int64_t>{2}));
}

// The two rows have slugs that differ just in case, so a lookup that ignored case, or that used
// the id or the slug alone, would find a row for one of the missing pairs below.
TEST_F(Articles, ArticleByIdMatchesIdAndSlugExactly) {
  insert({{.id = 7, .content = "a\nb\r\nc", .slug = "Some-Slug", .source_id = "2"}, {.id = 8, .slug = "some-slug"}});
  Store store = open();
  auto a = ArticleByID(store, 7, "Some-Slug");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->ID, 7);
  // The tag goes in front of each line feed and nothing is removed, so the carriage return of
  // "\r\n" ends up before the tag.
  EXPECT_EQ(a->Content, "a<br>\nb\r<br>\nc");
  EXPECT_EQ(a->SourceName, "srpskainfo");
  EXPECT_EQ(a->FormatedCreatedAt, "03.14.2022. 12:00:00");

  const std::pair<int64_t, const char*> missing[] = {{7, "some-slug"}, {8, "Some-Slug"}, {9, "s9"}, {-1, "x"}};
  for (const auto& [id, slug] : missing) {
    auto m = ArticleByID(store, id, slug);
    ASSERT_FALSE(m.has_value()) << id << " " << slug;
    // A wrong slug for an existing id gives the same error as an id that does not exist.
    EXPECT_EQ(m.error().message, "sql: no rows in result set");
  }
}

// Ids are ten apart, so asking for the neighbours of id + 1 reaches the broken row as the previous
// one and nothing as the next. For 12 the lookups are 11, unreadable, and 13, absent; the error of
// 11 is the one expected.
TEST_F(Articles, UnreadableColumnsFailTheRowRead) {
  struct Case {
    Row row;
    const char* want;
  };
  // Column indexes count from 0, which is the id, so title is 1 and created_at is 6. Each `want`
  // continues this prefix.
  const std::string prefix = "sql: Scan error on column index ";
  const Case cases[] = {
      {{.id = 11, .title = std::nullopt}, "1, name \"title\": converting NULL to string is unsupported"},
      {{.id = 21, .content = std::nullopt}, "2, name \"content\": converting NULL to string is unsupported"},
      {{.id = 31, .slug = Value{}}, "3, name \"slug\": converting NULL to string is unsupported"},
      {{.id = 41, .original_url = std::nullopt}, "4, name \"original_url\": converting NULL to string is unsupported"},
      {{.id = 51, .source_id = std::nullopt}, "5, name \"source_id\": converting NULL to int is unsupported"},
      {{.id = 61, .created_at = std::nullopt}, "6, name \"created_at\": converting NULL to time is unsupported"},
      {{.id = 71, .created_at = "infinity"}, "6, name \"created_at\": cannot store \"infinity\" as a point in time"},
      {{.id = 81, .created_at = "-infinity"}, "6, name \"created_at\": cannot store \"-infinity\" as a point in time"},
      // The first failing column is the one reported.
      {{.id = 91, .title = std::nullopt, .source_id = std::nullopt},
       "1, name \"title\": converting NULL to string is unsupported"},
  };
  for (const Case& c : cases) insert({c.row});
  Store store = open();
  for (const Case& c : cases) {
    // Read through the by-id lookup, which reads every column of any row.
    NeighbourUrls urls = PreviousAndNextArticleUrlByID(store, c.row.id + 1);
    EXPECT_EQ(urls.previousUrl, "#") << c.row.id;
    EXPECT_EQ(message(urls.err), prefix + c.want);
  }
  // cases[6] is the row with id 71, whose created_at is "infinity". Reading the article itself
  // must fail with the same text as reading it as a neighbour.
  auto a = ArticleByID(store, 71, "s71");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message, prefix + cases[6].want);
}

// Rows are read by falling id: 30 is kept, 20 fails on its NULL title, and 10 is not listed
// although it is readable.
TEST_F(Articles, DayListingReturnsTheRowsBeforeAnUnreadableOne) {
  insert({{.id = 30}, {.id = 20, .title = std::nullopt}, {.id = 10}});
  Store store = open();
  ListingResult day = ArticlesForDay(store, kDay);
  EXPECT_EQ(ids(day), (std::vector<int64_t>{30}));
  EXPECT_EQ(message(day),
            "sql: Scan error on column index 1, name \"title\": converting NULL to string is unsupported");
  // The handle is still usable afterwards.
  EXPECT_TRUE(ArticleByID(store, 10, "s10").has_value());
}

// Neighbours are exactly id - 1 and id + 1, not the nearest existing ids: 5 has no previous
// article because 4 is missing, even though 3 exists. The creation date plays no part, as the row
// from 2001 with id 6 shows.
TEST_F(Articles, NeighboursAreLookedUpIndependently) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  insert({{.id = 1},
          {.id = 2},
          {.id = 3, .content = "short"},
          {.id = 5},
          {.id = 6, .created_at = "2001-01-01 00:00:00+00"},
          {.id = 8, .title = std::nullopt},
          {.id = kMin, .slug = "lowest"},
          {.id = kMax, .slug = "highest"}});
  struct Case {
    int64_t id;
    const char* previous;
    const char* next;
    // Null when both neighbours are found; otherwise the error reported along with whatever
    // address could still be built.
    const char* err;
  };
  const char* no_rows = "sql: no rows in result set";
  const Case cases[] = {
      {2, "/1/s1", "/3/s3", nullptr},  // a short neighbour still gets its address
      {1, "#", "/2/s2", no_rows},      // the oldest
      {5, "#", "/6/s6", no_rows},      // a gap below does not stop the lookup above
      {6, "/5/s5", "#", no_rows},      // nothing above
      {9, "#", "#", "sql: Scan error on column index 1, name \"title\": converting NULL to string is unsupported"},
      {kMax, "/9223372036854775806/s9223372036854775806", "#", no_rows},  // no wrap to the lowest id
      {kMin, "#", "/-9223372036854775807/s-9223372036854775807", no_rows},
  };
  // With these rows each end of the range has one real neighbour. On the other side, a wrapped
  // kMax + 1 would be kMin, whose row exists, so a wrap would show up as the address of "lowest"
  // in place of "#".
  insert({{.id = kMax - 1}, {.id = kMin + 1}});
  Store store = open();
  for (const Case& c : cases) {
    NeighbourUrls urls = PreviousAndNextArticleUrlByID(store, c.id);
    EXPECT_EQ(urls.previousUrl, c.previous) << c.id;
    EXPECT_EQ(urls.nextUrl, c.next) << c.id;
    EXPECT_EQ(message(urls.err), c.err ? c.err : "(no error)") << c.id;
  }
}

// The day statement read through a view whose title breaks for id 5, after
// the rows above it have been sent: the stream fails in mid-read. (Without
// sorting the rows stream from the id index, one by one.)
TEST_F(Articles, AStreamThatBreaksOffIsAnErrorNotAShortList) {
  // The initial drop clears what a run that ended early left behind. In title_of,
  // pg_terminate_backend just sends a signal; the sleep gives the backend time to act on it before
  // the raise is reached. With kw.break unset, current_setting yields NULL and the function
  // raises.
  exec(R"sql(
    set client_min_messages = warning;
    drop schema if exists kw_stream cascade;
    create schema kw_stream;
    create table kw_stream.rows (like public.articles including all);
    create function kw_stream.title_of(i bigint, t text) returns text stable language plpgsql as $$
    begin
      if i = 5 then
        if current_setting('kw.break', true) = 'terminate' then
          perform pg_terminate_backend(pg_backend_pid());
          perform pg_sleep(5);
        end if;
        raise exception 'stream broken at %', i;
      end if;
      return t;
    end $$;
    create view kw_stream.articles as
      select id, kw_stream.title_of(id, title) as title, content, slug, original_url, source_id, created_at
      from kw_stream.rows;
  )sql");
  // Goes straight into the table, not through the view. Read by falling id, 9 and 7 arrive, 5
  // breaks the stream, and 3 and 1 are not reached.
  insert({{.id = 1}, {.id = 3}, {.id = 5}, {.id = 7}, {.id = 9}}, "kw_stream.rows");
  const std::pair<const char*, const char*> cases[] = {
      {"raise", "ERROR:  stream broken at 5"},
      {"terminate", "FATAL:  terminating connection due to administrator command"},
  };
  for (const auto& [how, want] : cases) {
    // libpq hands these settings to the server when the session starts. The search_path makes the
    // unqualified name articles mean the view, so the real day statement runs unchanged.
    EnvVar options("PGOPTIONS", std::string("-c search_path=kw_stream -c enable_sort=off -c kw.break=") + how);
    Store store = open();
    ListingResult day = ArticlesForDay(store, kDay);
    EXPECT_EQ(ids(day), (std::vector<int64_t>{9, 7})) << how;
    ASSERT_FALSE(day) << how;
    // Just the start is compared, since more lines may follow the server's first one.
    EXPECT_TRUE(day.error().message.starts_with(want)) << day.error().message;
  }
  exec("set client_min_messages = warning; drop schema kw_stream cascade");
}

// ALTER ROLE takes no parameters, so the password has to be written into the statement. In an E''
// string a backslash escapes both special characters: a'b becomes E'a\'b'.
std::string literal(const std::string& s) {
  std::string out = "E'";
  for (const char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

TEST_F(Articles, PasswordsFromEachSource) {
  const auto configured = configured_password();
  ASSERT_TRUE(configured && configured->has_value()) << "the tests need KALENDOWEB_DB_PASSWORD";
  const std::string real = **configured;
  // Has a space, quotes and backslashes. The one at the very end matters: unescaped, it would
  // escape the closing quote of the connection string's password value.
  const std::string tricky = "it's a \\ back'slash\\";
  // From here on the password in the environment no longer fits the role, so each block below must
  // supply its own until Restore has run.
  exec("alter role kalendo password " + literal(tricky));
  struct Restore {
    Articles* self;
    std::string password;
    std::string current;
    // Logs in with the password the role has now and sets the original again. It runs when the
    // test body is left, even by a failed ASSERT, and so before TearDown(), which connects with
    // the original. The file variable is cleared because it would win over the other.
    ~Restore() {
      EnvVar file("KALENDOWEB_DB_PASSWORD_FILE", std::nullopt);
      EnvVar env("KALENDOWEB_DB_PASSWORD", current);
      self->exec("alter role kalendo password " + literal(password));
    }
  } restore{this, real, tricky};

  // Neither set: libpq's own PGPASSWORD applies.
  {
    EnvVar file("KALENDOWEB_DB_PASSWORD_FILE", std::nullopt);
    EnvVar env("KALENDOWEB_DB_PASSWORD", std::nullopt);
    EnvVar libpq("PGPASSWORD", tricky);
    Store store = open();
    EXPECT_EQ(message(ArticlesForDay(store, kDay)), "(no error)");
  }
  // The variable, with the quote and backslashes escaped in the string.
  {
    EnvVar file("KALENDOWEB_DB_PASSWORD_FILE", std::nullopt);
    EnvVar env("KALENDOWEB_DB_PASSWORD", tricky);
    Store store = open();
    EXPECT_EQ(message(ArticlesForDay(store, kDay)), "(no error)");
  }
  // The file wins over the variable.
  {
    const std::string path = ::testing::TempDir() + "kw_db_password";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // The added line feed is the one configured_password() drops; if it stayed, the login would
    // fail.
    std::fputs((tricky + "\n").c_str(), f);
    std::fclose(f);
    EnvVar file("KALENDOWEB_DB_PASSWORD_FILE", path);
    // Wrong on purpose: if the variable were used despite the file, the listing would report an
    // authentication error.
    EnvVar env("KALENDOWEB_DB_PASSWORD", "not-this-one");
    Store store = open();
    EXPECT_EQ(message(ArticlesForDay(store, kDay)), "(no error)");
    std::remove(path.c_str());
  }
  // A wrong password: the server's authentication error, without the password.
  {
    const std::string wrong = "Wr0ng-pa55word";
    EnvVar file("KALENDOWEB_DB_PASSWORD_FILE", std::nullopt);
    EnvVar env("KALENDOWEB_DB_PASSWORD", wrong);
    Store store = open();
    const std::string err = message(ArticlesForDay(store, kDay));
    EXPECT_EQ(err, support::localhost_failure(5432, "FATAL:  password authentication failed for user \"kalendo\""));
    EXPECT_EQ(err.find(wrong), std::string::npos);
    // A second operation on the same store must report the same text.
    auto a = ArticleByID(store, 1, "s1");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message, err);
  }
}

// Stops and restarts the shared cluster; ctest's resource lock keeps the
// other database tests away meanwhile.
TEST_F(Articles, AStoppedServerFailsTheFirstStatementAndIsUsedAgainOnceBack) {
  insert({{.id = 1}});
  // Brings the server back if an ASSERT ends the test early, since TearDown() needs it. On the
  // normal path it runs after the explicit start below, and its result is ignored.
  struct Restart {
    ~Restart() { shell("scripts/pg-cluster start >/dev/null 2>&1"); }
  } restart;
  ASSERT_EQ(shell("scripts/pg-cluster stop >/dev/null 2>&1"), 0);
  {
    // Opening succeeds with the server down; the refusal appears at the first statement.
    Store store = open();
    // One entry per address localhost resolves to, none of them listening.
    const std::string refused = support::localhost_failure(5432);
    ASSERT_NE(refused.find("Connection refused"), std::string::npos) << refused;
    ListingResult day = ArticlesForDay(store, kDay);
    ASSERT_FALSE(day);
    EXPECT_TRUE(day.error().articles_before.empty());
    EXPECT_EQ(message(day), refused);
    auto a = ArticleByID(store, 1, "s1");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message, refused);
    NeighbourUrls urls = PreviousAndNextArticleUrlByID(store, 2);
    EXPECT_EQ(urls.previousUrl, "#");
    EXPECT_EQ(message(urls.err), refused);
  }
  ASSERT_EQ(shell("scripts/pg-cluster start >/dev/null 2>&1"), 0);
  // A new store, as a new request would have.
  Store store = open();
  ListingResult day = ArticlesForDay(store, kDay);
  EXPECT_EQ(message(day), "(no error)");
  EXPECT_EQ(ids(day), (std::vector<int64_t>{1}));
}

// A server that hangs (here: a stopped postmaster, which still lets the
// kernel complete the TCP handshake) must not hold the request past its
// deadline.
TEST_F(Articles, AFrozenServerCannotHoldAStorePastItsDeadline) {
  std::FILE* p = popen("scripts/pg-cluster pid", "r");
  ASSERT_NE(p, nullptr);
  long pid = 0;
  const int got = std::fscanf(p, "%ld", &pid);
  pclose(p);
  ASSERT_EQ(got, 1);
  // kill() treats 0 and negative numbers as process groups or as every process it may signal, and
  // 1 is the init process, so a misread pid must not get that far.
  ASSERT_GT(pid, 1);
  // Covers the early exits. A postmaster left stopped would hang TearDown(), whose connection has
  // no deadline. A second SIGCONT to a running process does no harm.
  struct Thaw {
    pid_t pid;
    ~Thaw() { kill(pid, SIGCONT); }
  } thaw{static_cast<pid_t>(pid)};
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  {
    Store store = open();
    const auto start = steady_clock::now();
    // Set before the first statement, so that it also covers connecting, which is where this
    // server hangs.
    store.set_deadline(start + 300ms);
    ListingResult day = ArticlesForDay(store, kDay);
    EXPECT_EQ(message(day), "the database did not answer in time");
    // Far above the 300 ms deadline, to leave room for a slow machine while still catching a wait
    // without a limit.
    EXPECT_LT(steady_clock::now() - start, 5s);
  }
  // Thaws now, not at the end of the test, because the next store needs a server that answers.
  kill(static_cast<pid_t>(pid), SIGCONT);
  Store store = open();
  EXPECT_EQ(message(ArticlesForDay(store, kDay)), "(no error)");
}

}  // namespace
}  // namespace database
