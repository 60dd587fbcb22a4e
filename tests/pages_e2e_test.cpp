// The three pages end to end: the real service process, real sockets, the
// real database. One suite renders through a template set that prints the
// page data plainly, so every key and value can be checked exactly; another
// renders the site's own templates from the repository.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "internal/server/pages.h"
#include "tests/support/database.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

namespace {

using support::Database;
using support::Service;

// Rows around one past day (in the database session's zone, which the
// service process is given as its TZ too) and two from just now.
const char* kFixture = R"sql(
truncate articles;
insert into articles (id, title, content, slug, original_url, source_id, created_at) values
 (101, 'Prvi <b>"naslov"</b> & ''co'' +1', E'Prvi red.\nDrugi <em>red</em>.\n', 'prvi-naslov',
       'https://www.klix.ba/vijesti/a?x=1&y=2', 1, '2022-03-14 09:00:00'),
 (102, 'Deset', '1234567890', 'deset', 'https://srpskainfo.com/deset/', 2, '2022-03-14 10:00:00'),
 (103, 'Treci clanak', E'<p>Jedan</p>\r\n<p>Dva</p>', 'treci-clanak', 'https://arhiv.example.org/103', 4,
       '2022-03-14 11:00:00'),
 (104, 'Jedanaest', '12345678901', 'Jedanaest', 'https://bljesak.info/104', 3, '2022-03-14 23:59:59.999999'),
 (105, 'Ponoc', 'Tacno u ponoc, dovoljno dugo.', 'ponoc', 'https://arhiv.example.org/105', 9,
       '2022-03-15 00:00:00'),
 (107, 'Poslije praznine', 'Sadrzaj poslije praznine.', 'poslije', 'https://arhiv.example.org/107', 0,
       '2022-03-16 12:00:00'),
 (108, 'Sljedeci', 'Sadrzaj sljedeceg clanka.', 'sljedeci', 'https://arhiv.example.org/108', 1,
       '2022-03-16 13:00:00'),
 (300, 'Samostalni', 'Clanak bez ikakvih susjeda.', 'samostalni', 'https://arhiv.example.org/300', 2,
       '2022-03-18 12:00:00'),
 (200, 'Danas prvi', 'Vijest od danas, prva.', 'danas-prvi', 'https://www.klix.ba/200', 1,
       now() - interval '3 seconds'),
 (201, 'Danas drugi', 'Vijest od danas, druga.', 'danas-drugi', 'https://www.klix.ba/201', 2,
       now() - interval '2 seconds');
)sql";

// Prints the page data one "key=value" line at a time, an entry template
// of the page table each.
const std::pair<std::string_view, const char*> kDumpTemplates[] = {
    {"homeHTML", R"tpl({{define "homeHTML"}}<!DOCTYPE html>
page={{.page}}
date={{.date}}
title={{.title}}
previous={{.previous}}
next={{.next}}
{{range .articles}}article={{.ID}}|{{.Slug}}|{{.SourceName}}|{{.FormatedCreatedAt}}|{{.Title}}|{{.Content}}
{{end}}end{{end}}
)tpl"},
    {"articleHTML", R"tpl({{define "articleHTML"}}<!DOCTYPE html>
page={{.page}}
title={{.title}}
previous={{.previous}}
next={{.next}}
article={{.article.ID}}|{{.article.Slug}}|{{.article.SourceName}}|{{.article.FormatedCreatedAt}}|{{.article.SourceId}}
url={{.article.OriginalUrl}}
content={{.article.Content}}
end{{end}}
)tpl"},
};

// Both texts go into one file: each carries its own define block, so joining them yields a single
// template set in which either entry can be looked up by name.
std::string dump_templates() {
  std::string all;
  for (const auto& [entry, text] : kDumpTemplates) all += text;
  return all;
}

// A page added to the table needs its dump here.
TEST(DumpTemplates, CoverEveryEntryOfThePageTable) {
  std::vector<std::string_view> dumped;
  for (const auto& [entry, text] : kDumpTemplates) dumped.push_back(entry);
  // The comparison covers order as well as names, so kDumpTemplates must list its entries in the
  // same order as the page table does. Neither a service nor a database is needed here.
  EXPECT_EQ(dumped, server::entry_templates());
}

// The database's own view of dates, so that expectations hold in any zone.
struct Dates {
  // day_before_now lies exactly 24 hours back and is not the same as yesterday when the clocks
  // change. At 23:30 on a 25-hour day it is 00:30 of that same day; at 00:30 after a 23-hour day
  // it is 23:30 two dates back.
  std::string today, yesterday, tomorrow, day_before_now;
};

// Loads the fixture rows once per process and shares them, with the dates derived from the
// database, between both page suites. A constructor cannot return a failure, so the reason is kept
// in error and each suite's SetUp turns it into a failed test.
class Environment {
 public:
  static Environment& get() {
    // Built on the first call, by whichever suite runs first, so either suite can be run alone.
    // Later calls get the same object and do not truncate the table again under a running service.
    static Environment env;
    return env;
  }
  // Empty means that the rows were loaded. When it is set, the constructor has returned early and
  // zone and dates are still empty, so check it before using them.
  std::string error;
  std::string zone;
  Dates dates;
  Database* db() { return db_ ? &*db_ : nullptr; }

 private:
  Environment() {
    auto db = Database::open();
    if (!db) {
      error = "database: " + db.error();
      return;
    }
    db_.emplace(std::move(*db));
    if (auto r = db_->exec(kFixture); !r) {
      error = "fixture: " + r.error();
      return;
    }
    // The fixture's times carry no offset, so the database reads them in this session zone. The
    // service gets the same zone as its TZ; otherwise a row stored at 09:00 could be printed at
    // another hour, or be listed under another day.
    zone = db_->scalar("show timezone").value_or("UTC");
    dates.today = db_->scalar("select current_date::text").value_or("");
    dates.yesterday = db_->scalar("select (current_date - 1)::text").value_or("");
    dates.tomorrow = db_->scalar("select (current_date + 1)::text").value_or("");
    // An interval of 24 hours is elapsed time in PostgreSQL, unlike one of 1 day, which would
    // follow the calendar. The front page's previous link is compared with this value.
    dates.day_before_now = db_->scalar("select (now() - interval '24 hours')::date::text").value_or("");
  }
  std::optional<Database> db_;
};

// "key=value" lines of a dump page, keys repeated in order.
std::vector<std::pair<std::string, std::string>> fields(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    // A dump ends in "end" without a line feed. Taking the body's size as the line's end keeps
    // that last line, and pos then moves past the size and stops the loop.
    if (eol == std::string::npos) eol = body.size();
    std::string line = body.substr(pos, eol - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    pos = eol + 1;
  }
  return out;
}

// Returns the first value under the key. The marker for a missing key differs from the empty
// string, so a test can tell a line "date=" with nothing after it from a page that printed no date
// line.
std::string field(const std::string& body, const std::string& key) {
  for (auto& [k, v] : fields(body)) {
    if (k == key) return v;
  }
  return "<absent>";
}

// Gives one entry per article, in page order, which is why the tests can compare both the count
// and the sequence. A content of several lines is cut to its first, because fields() sees the
// others as separate lines.
std::vector<std::string> article_lines(const std::string& body) {
  std::vector<std::string> out;
  for (auto& [k, v] : fields(body)) {
    if (k == "article") out.push_back(v);
  }
  return out;
}

// Runs one service for the whole suite over a temporary directory that holds just the dump
// templates. The tests send requests and change no rows, so they can share it in any order.
class PageData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Environment& env = Environment::get();
    // Leaves web null without starting anything. SetUp then reports the environment's error for
    // each test.
    if (!env.error.empty()) return;
    dir = std::make_unique<support::TempDir>();
    // The file has to be in place before the service starts, since the templates are found at
    // start-up. The path is relative to the directory handed to Service::start.
    dir->write("web/tpl/dump.html", dump_templates());
    auto p = Service::start(dir->path(), {"TZ=" + env.zone});
    if (!p) {
      start_error = p.error();
      return;
    }
    web = std::move(*p);
  }
  static void TearDownTestSuite() {
    // The service goes first, then the directory it was started in.
    web.reset();
    dir.reset();
  }
  void SetUp() override {
    // The environment is checked before the service because a failed fixture also leaves web null,
    // and its message names the real cause. A fatal failure in SetUp makes gtest skip the test
    // body, so the tests may rely on a started service.
    ASSERT_EQ(Environment::get().error, "");
    ASSERT_NE(web, nullptr) << start_error;
  }
  static const Dates& dates() { return Environment::get().dates; }

  // Static because gtest builds a new fixture object for each test, while the service and its
  // directory must last from SetUpTestSuite to TearDownTestSuite.
  static inline std::unique_ptr<support::TempDir> dir;
  static inline std::unique_ptr<Service> web;
  static inline std::string start_error;
};

TEST_F(PageData, DayPageListsTheDaysLongArticlesNewestIdFirst) {
  auto r = support::get("/dan/2022-03-14");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(field(r->body, "page"), "day");
  EXPECT_EQ(field(r->body, "date"), "2022-03-14");
  EXPECT_EQ(field(r->body, "title"), "Zarnik na dan 2022-03-14");
  EXPECT_EQ(field(r->body, "previous"), "/dan/2022-03-13");
  EXPECT_EQ(field(r->body, "next"), "/dan/2022-03-15");
  // 102 has exactly ten characters of content; 105 lies on the midnight
  // that starts the next day; 104 at 23:59:59.999999 still belongs to this
  // one. Listings keep content as stored: no line-break markup.
  std::vector<std::string> want = {
      "104|Jedanaest|bljesak|03.14.2022. 23:59:59|Jedanaest|12345678901",
      "103|treci-clanak|zarnik|03.14.2022. 11:00:00|Treci clanak|<p>Jedan</p>\r",
      "101|prvi-naslov|klix|03.14.2022. 09:00:00|Prvi &lt;b&gt;&#34;naslov&#34;&lt;/b&gt; &amp; &#39;co&#39; "
      "&#43;1|Prvi red.",
  };
  // The parts are id, slug, source name, time, title and content. The time puts the month first
  // and cuts the fraction: 23:59:59.999999 prints as 23:59:59 and does not round into the next
  // day. Titles are escaped, contents are not. 103 keeps the carriage return of its first line,
  // since the split is at the line feed alone.
  EXPECT_EQ(article_lines(r->body), want);
  EXPECT_EQ(r->body.find("<br>"), std::string::npos);
}

TEST_F(PageData, DayLinksAndEmptyDays) {
  // An empty previous means that the link is not checked, as for yesterday and today. The cases
  // cover a leap day, a change of year, and a year that grows to five digits in the next link.
  // Yesterday's next link is the front page "/", not today's dated address.
  struct Case {
    std::string path, previous, next;
    size_t articles;
  };
  const Dates& d = dates();
  std::vector<Case> cases = {
      {"/dan/2022-03-15", "/dan/2022-03-14", "/dan/2022-03-16", 1},  // a row at its first midnight
      {"/dan/2022-03-17", "/dan/2022-03-16", "/dan/2022-03-18", 0},
      {"/dan/2024-02-29", "/dan/2024-02-28", "/dan/2024-03-01", 0},
      {"/dan/2021-12-31", "/dan/2021-12-30", "/dan/2022-01-01", 0},
      {"/dan/9999-12-31", "/dan/9999-12-30", "/dan/10000-01-01", 0},
      {"/dan/" + d.yesterday, "", "/", 0},
      {"/dan/" + d.today, "", "/dan/" + d.tomorrow, 2},
      {"/dan/2999-01-01", "/dan/2998-12-31", "/dan/2999-01-02", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = support::get(c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    if (!c.previous.empty()) {
      EXPECT_EQ(field(r->body, "previous"), c.previous);
    }
    EXPECT_EQ(field(r->body, "next"), c.next);
    // The five characters of "/dan/" are cut off, so "/dan/2022-03-15" must give a title ending in
    // "2022-03-15".
    EXPECT_EQ(field(r->body, "title"), "Zarnik na dan " + c.path.substr(5));
    EXPECT_EQ(article_lines(r->body).size(), c.articles);
  }
}

TEST_F(PageData, FrontPageShowsTodayAndAnswersEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    // POST and PUT carry a small body, GET none. The same page must come back for all three, so
    // the body has no effect on the answer.
    auto r = support::request(method, "/", method[0] == 'P' ? "ignored=1" : "");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(field(r->body, "page"), "front");
    EXPECT_EQ(field(r->body, "date"), "");  // none
    EXPECT_EQ(field(r->body, "title"), "Pocetna");
    EXPECT_EQ(field(r->body, "previous"), "/dan/" + dates().day_before_now);
    EXPECT_EQ(field(r->body, "next"), "/");
    auto lines = article_lines(r->body);
    ASSERT_EQ(lines.size(), 2u);
    // Just the id is compared here; the entry also holds a relative time, which is checked for the
    // newest row below.
    EXPECT_EQ(lines[0].substr(0, 4), "201|");
    EXPECT_EQ(lines[1].substr(0, 4), "200|");
    // The fixture stores this row as two seconds old, so the expectation needs the page to be
    // fetched while its age still reads as 0 minutes.
    EXPECT_NE(lines[0].find("|Prije 0 minuta.|"), std::string::npos) << lines[0];
  }
}

TEST_F(PageData, UnparsableDatesAnswer404WithTheParserText) {
  // The texts follow how far the parser came: in "2022-1-05" the year and its dash are consumed,
  // so the message quotes the rest, "1-05", against the two-digit month "01". "%20" is decoded
  // first, so the message shows a space.
  struct Case {
    const char* path;
    const char* body;  // exact, or a prefix when it ends in '*'
  };
  const Case cases[] = {
      {"/dan/2022-02-29", "parsing time \"2022-02-29\": day out of range\n"},
      {"/dan/2022-13-01", "parsing time \"2022-13-01\": month out of range\n"},
      {"/dan/2022-1-05", "parsing time \"2022-1-05\" as \"2006-01-02\": cannot parse \"1-05\" as \"01\"\n"},
      {"/dan/22-01-05", "parsing time \"22-01-05\"*"},
      {"/dan/10000-01-01", "parsing time \"10000-01-01\"*"},
      {"/dan/2022-03-14x", "parsing time \"2022-03-14x\": extra text: \"x\"\n"},
      {"/dan/%202022-03-14", "parsing time \" 2022-03-14\"*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = support::get(c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 404);
    // The message repeats text from the address. As plain text with nosniff, a browser does not
    // interpret it as markup.
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    std::string want = c.body;
    // back() needs a non-empty string, which each case supplies. A trailing '*' is removed before
    // the prefix comparison, and then just the final line feed of the remaining text is required.
    if (want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(r->body.substr(0, want.size()), want);
      EXPECT_EQ(r->body.back(), '\n');
    } else {
      EXPECT_EQ(r->body, want);
    }
  }
}

TEST_F(PageData, ArticlePageDataAndNeighbours) {
  // The article string ends in the stored source id, after the source's name: 4 and 0 both print
  // as "zarnik", yet the numbers stay distinct. "#" is the page data's mark for a missing
  // neighbour.
  struct Case {
    const char* path;
    const char* article;
    const char* previous;
    const char* next;
  };
  // Each neighbour is looked up on its own: 101 has no row 100 but still
  // links 102; 107 the same across the gap at 106; 300 has neither. 103
  // links its short neighbour 102 although listings never show it. 201 is
  // the newest. Leading zeros are read by value.
  const Case cases[] = {
      {"/101/prvi-naslov", "101|prvi-naslov|klix|03.14.2022. 09:00:00|1", "#", "/102/deset"},
      {"/300/samostalni", "300|samostalni|srpskainfo|03.18.2022. 12:00:00|2", "#", "#"},
      {"/103/treci-clanak", "103|treci-clanak|zarnik|03.14.2022. 11:00:00|4", "/102/deset", "/104/Jedanaest"},
      {"/0000000000000000000000103/treci-clanak", "103|treci-clanak|zarnik|03.14.2022. 11:00:00|4", "/102/deset",
       "/104/Jedanaest"},
      {"/107/poslije", "107|poslije|zarnik|03.16.2022. 12:00:00|0", "#", "/108/sljedeci"},
      {"/108/sljedeci", "108|sljedeci|klix|03.16.2022. 13:00:00|1", "/107/poslije", "#"},
      {"/201/danas-drugi", "201|danas-drugi|srpskainfo|Prije 0 minuta.|2", "/200/danas-prvi", "#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = support::get(c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(field(r->body, "page"), "article");
    EXPECT_EQ(field(r->body, "article"), c.article);
    EXPECT_EQ(field(r->body, "previous"), c.previous);
    EXPECT_EQ(field(r->body, "next"), c.next);
  }

  // The article page turns each line feed into markup and escapes the
  // title and the source address.
  auto r = support::get("/101/prvi-naslov");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(field(r->body, "title"), "Prvi &lt;b&gt;&#34;naslov&#34;&lt;/b&gt; &amp; &#39;co&#39; &#43;1");
  EXPECT_EQ(field(r->body, "url"), "https://www.klix.ba/vijesti/a?x=1&amp;y=2");
  // Each stored line feed becomes "<br>" plus a line feed. The content ends in one, and the
  // template adds its own before "end", hence the two in a row. The whole body is searched because
  // field() would return the first line alone.
  EXPECT_NE(r->body.find("content=Prvi red.<br>\nDrugi <em>red</em>.<br>\n\nend"), std::string::npos) << r->body;
  auto crlf = support::get("/103/treci-clanak");
  ASSERT_TRUE(crlf) << crlf.error();
  // The carriage return of a CRLF pair stays in front of the "<br>". This content has no final
  // line feed, so "end" follows after the template's single one.
  EXPECT_NE(crlf->body.find("content=<p>Jedan</p>\r<br>\n<p>Dva</p>\nend"), std::string::npos) << crlf->body;
}

TEST_F(PageData, MissingArticlesAnswer404WithTheStoreText) {
  // These differ from a stored article by letter case, by a shortened slug, or by an id without a
  // row. 99999999999999999999 does not fit in 64 bits, and 9223372036854775807 is the largest
  // signed 64-bit value, paired with a real slug. All must end in the same answer.
  for (const char* path : {"/104/jedanaest", "/101/prvi", "/106/x", "/99999999999999999999/x",
                           "/9223372036854775807/prvi-naslov", "/0/x"}) {
    SCOPED_TRACE(path);
    auto r = support::get(path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->body, "sql: no rows in result set\n");
  }
}

TEST_F(PageData, RouterAnswersStandAroundThePages) {
  // The 404 text here differs from the date parser's and the store's, so it shows that neither of
  // those answered. Redirects clean the path and keep the query: in "/dan/..//x?a=1" the ".."
  // cancels "dan" and the double slash collapses, leaving "/x?a=1". The target need not be a valid
  // page.
  struct Case {
    const char* target;
    int status;
    const char* location;  // for 301
  };
  const Case cases[] = {
      {"/dan/2022-03-14/", 404, nullptr},
      {"/favicon.ico", 404, nullptr},
      {"/dan/", 404, nullptr},
      {"/12/", 404, nullptr},
      {"/12abc/x", 404, nullptr},
      {"/101/prvi%2Fnaslov", 404, nullptr},
      {"/dan/x/.", 301, "/dan/x"},
      {"//dan/2022-03-14", 301, "/dan/2022-03-14"},
      {"/dan/..//x?a=1", 301, "/x?a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = support::get(c.target);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r->body, "404 page not found\n");
    }
    // A null location means that no redirect is expected, and the header is then not looked at.
    if (c.location != nullptr) {
      EXPECT_EQ(r->header("Location"), c.location);
      EXPECT_EQ(r->body, "");
    }
  }
}

// The site's own templates from the repository, over the same rows.
class SitePages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Environment& env = Environment::get();
    if (!env.error.empty()) return;
    // Starts in the source tree, so the repository's templates are rendered. The zone is passed as
    // in PageData, because the expected times are the fixture's local ones.
    auto p = Service::start(support::source_dir(), {"TZ=" + env.zone});
    if (!p) {
      start_error = p.error();
      return;
    }
    web = std::move(*p);
  }
  // support::get names no port, so both suites reach their service at the same place. This one
  // must be gone before another is started.
  static void TearDownTestSuite() { web.reset(); }
  void SetUp() override {
    ASSERT_EQ(Environment::get().error, "");
    ASSERT_NE(web, nullptr) << start_error;
  }
  static inline std::unique_ptr<Service> web;
  static inline std::string start_error;
};

// Returns the first capture group of each match, in page order, so a pattern needs at least one
// group; without it the entries would be empty strings. The regex is a named local because the
// iterator keeps a pointer to it during the loop.
std::vector<std::string> matches(const std::string& body, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

TEST_F(SitePages, StartUpListsTheSiteTemplates) {
  // The comparison is exact, including order: the web/tpl files by name, then web/data/site.html.
  // Adding, renaming or removing a template in the repository means changing this list.
  EXPECT_EQ(web->stdout_text(),
            "Template found:  web/tpl/article.html\n"
            "Template found:  web/tpl/dates.html\n"
            "Template found:  web/tpl/home.html\n"
            "Template found:  web/tpl/layout.html\n"
            "Template found:  web/tpl/site.html\n"
            "Template found:  web/tpl/style.html\n"
            "Template found:  web/data/site.html\n");
  EXPECT_EQ(web->stderr_text(), "");
}

TEST_F(SitePages, DayPageLinksEveryArticleAndTheNeighbourDays) {
  auto r = support::get("/dan/2022-03-14");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body.substr(0, 15), "<!DOCTYPE html>");
  EXPECT_NE(r->body.find("<html lang=\"bs\">"), std::string::npos);
  EXPECT_NE(r->body.find("<h1>Zarnik na dan <time datetime=\"2022-03-14\">14. marta 2022.</time></h1>"),
            std::string::npos);
  // The same rows in the same order as in the dump suite, this time read from the links of the
  // real markup.
  EXPECT_EQ(matches(r->body, "<h2 dir=\"auto\"><a href=\"(/[0-9]+/[^\"]*)\">"),
            (std::vector<std::string>{"/104/Jedanaest", "/103/treci-clanak", "/101/prvi-naslov"}));
  EXPECT_NE(r->body.find(">Prvi &lt;b&gt;&#34;naslov&#34;&lt;/b&gt; &amp; &#39;co&#39; &#43;1</a>"), std::string::npos);
  // Older than a day: the date day first, the exact time machine-readable.
  EXPECT_EQ(matches(r->body, "<time datetime=\"2022-03-14T[^\"]*\">([^<]*)</time>"),
            (std::vector<std::string>{"14. 3. 2022. u 23:59", "14. 3. 2022. u 11:00", "14. 3. 2022. u 09:00"}));
  // The eight characters after the T are the time to the second. The pattern stops there, so
  // whatever zone offset follows does not matter.
  EXPECT_EQ(matches(r->body, "<time datetime=\"(2022-03-14T[0-9:]{8})"),
            (std::vector<std::string>{"2022-03-14T23:59:59", "2022-03-14T11:00:00", "2022-03-14T09:00:00"}));
  EXPECT_EQ(matches(r->body, "<span class=\"src\">([^<]*)</span>"),
            (std::vector<std::string>{"bljesak", "zarnik", "klix"}));
  // Two equal entries are expected because a listing page carries each day link twice. The article
  // page below has one of each.
  EXPECT_EQ(matches(r->body, "href=\"([^\"]*)\" rel=\"prev\""), (std::vector<std::string>(2, "/dan/2022-03-13")));
  EXPECT_EQ(matches(r->body, "href=\"([^\"]*)\" rel=\"next\""), (std::vector<std::string>(2, "/dan/2022-03-15")));
  EXPECT_EQ(r->body.find("<br>"), std::string::npos);

  auto empty = support::get("/dan/2022-03-17");
  ASSERT_TRUE(empty) << empty.error();
  // A day without articles is a normal page with a notice, not a 404.
  EXPECT_EQ(empty->status, 200);
  EXPECT_NE(empty->body.find("Za ovaj dan nema objavljenih članaka."), std::string::npos);
}

TEST_F(SitePages, ArticlePageShowsContentSourceAndNeighbours) {
  auto r = support::get("/103/treci-clanak");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->body.find("<h1 dir=\"auto\">Treci clanak</h1>"), std::string::npos);
  EXPECT_NE(r->body.find("<p>Jedan</p>\r<br>\n<p>Dva</p>"), std::string::npos);
  EXPECT_NE(r->body.find("<a href=\"https://arhiv.example.org/103\" rel=\"noopener noreferrer\">"), std::string::npos);
  EXPECT_EQ(matches(r->body, "href=\"([^\"]*)\" rel=\"prev\""), (std::vector<std::string>{"/102/deset"}));
  EXPECT_EQ(matches(r->body, "href=\"([^\"]*)\" rel=\"next\""), (std::vector<std::string>{"/104/Jedanaest"}));

  // Without neighbours the links are shown as not available, not as links.
  auto alone = support::get("/300/samostalni");
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(alone->status, 200);
  // The "#" of the page data must be turned into plain text by the templates and never reach an
  // href.
  EXPECT_EQ(alone->body.find("href=\"#\""), std::string::npos);
  // 300 lacks both neighbours and so shows two such spans; 101 below lacks just the previous one
  // and shows one.
  EXPECT_EQ(matches(alone->body, "<span class=\"off\">([^<]*)</span>").size(), 2u);
  auto first = support::get("/101/prvi-naslov");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(matches(first->body, "<span class=\"off\">([^<]*)</span>").size(), 1u);
  EXPECT_EQ(matches(first->body, "href=\"([^\"]*)\" rel=\"next\""), (std::vector<std::string>{"/102/deset"}));
  EXPECT_NE(first->body.find("href=\"https://www.klix.ba/vijesti/a?x=1&amp;y=2\""), std::string::npos);
  EXPECT_NE(first->body.find("Prvi red.<br>\nDrugi <em>red</em>.<br>\n"), std::string::npos);
}

TEST_F(SitePages, FrontPageLinksTodaysArticles) {
  auto r = support::get("/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<h1 dir=\"auto\">Pocetna</h1>"), std::string::npos);
  EXPECT_EQ(matches(r->body, "<h2 dir=\"auto\"><a href=\"(/[0-9]+/[^\"]*)\">"),
            (std::vector<std::string>{"/201/danas-drugi", "/200/danas-prvi"}));
  // Uses the 24-hour date, not the calendar's yesterday, as the front page does in the dump suite.
  EXPECT_EQ(matches(r->body, "href=\"([^\"]*)\" rel=\"prev\""),
            (std::vector<std::string>(2, "/dan/" + Environment::get().dates.day_before_now)));
}

}  // namespace
