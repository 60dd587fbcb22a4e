// Hostile input: requests built to smuggle a second request past the parser,
// over-long heads, hostile bytes in paths, SQL-looking path segments and ids
// beyond 64 bits, stored rows carrying markup and script addresses, and a
// database password full of quoting characters. Each gets its one expected
// answer and has no other effect: no second answer, no change to the table,
// no line on stderr, the service still serving.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "tests/fault/fault_support.h"

namespace fault {
namespace {

using namespace std::string_literals;

// Ends in a line feed, so run() compares the whole body with it. The same text is expected for an
// unknown slug and for an id too large for 64 bits.
constexpr const char* kNoRows = "sql: no rows in result set\n";
constexpr const char* kNotFound = "404 page not found\n";
// Has no line feed at its end. The cases append the first offending byte, such as 0xff, and run()
// then checks just how the body begins.
const std::string kBadByte = "ERROR:  invalid byte sequence for encoding \"UTF8\": ";

// One request and its expected answer. The bytes are a std::string because some requests hold a
// NUL, which would cut a C string short.
struct Case {
  const char* name;
  std::string bytes;
  int status;
  // The exact body when it ends in a line feed, else how it begins; empty:
  // not checked.
  std::string body;
};

std::string get_request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";
}

// A request that must be refused as a whole: whatever follows the framing
// trick ("GET /smuggled") must never be answered.
std::string smuggling(std::string_view head_fields, std::string_view body) {
  // Each field in head_fields brings its own line end; the one added here is the empty line that
  // closes the head. What follows is body or a next request, depending on which framing the reader
  // believes.
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + std::string(head_fields) + "\r\n" + std::string(body);
}
// A complete, valid request for a day that has articles. If the service took it for a request of
// its own, it would answer it, and run() would count two answers.
constexpr const char* kSmuggled = "GET /dan/2022-03-14 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

// A checksum of the whole table.
std::string table_digest() {
  auto db = support::Database::open();
  if (!db) return "no database: " + db.error();
  auto v = db->scalar(
      "select count(*) || ':' || coalesce(md5(string_agg(a::text, '|' order by id)), '') "
      "from articles a");
  return v ? *v : v.error();
}

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fill_articles("2022-03-13", 3, 18));
    auto svc = Service::start();
    ASSERT_TRUE(svc) << svc.error();
    web_ = std::move(*svc);
  }

  // Sends each case on a connection of its own and checks its one answer.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto ex = exchange(c.bytes);
      // A fatal check leaves run() at once and skips the remaining cases, but the calling test
      // goes on with its own checks.
      ASSERT_TRUE(ex) << ex.error();
      EXPECT_FALSE(ex->malformed);
      // No answer means the request was dropped in silence; two mean that the bytes after the
      // framing trick were served as well.
      ASSERT_EQ(ex->responses.size(), 1u) << "answers: " << ex->responses.size();
      const Response& r = ex->responses[0];
      EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
      // A line feed at the end marks a body known in full. Without one just the beginning is
      // compared, which leaves room for whatever the database adds to its message.
      if (!c.body.empty() && c.body.back() == '\n') {
        EXPECT_EQ(r.body, c.body);
      } else if (!c.body.empty()) {
        EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
      }
      // After a refused head the service cannot tell where the next request would start, so it has
      // to announce that the connection ends here.
      if (r.status == 400 || r.status == 431) {
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      }
      EXPECT_TRUE(ex->closed) << "the connection stayed open";
    }
    // A crash on the last case would otherwise pass unseen if its answer had already been sent.
    EXPECT_TRUE(web_->alive());
  }

  std::unique_ptr<Service> web_;
};

TEST_F(HostileInput, RequestsThatCouldSmuggleASecondRequestAreRefusedWhole) {
  const std::string chunked_end = std::string("0\r\n\r\n") + kSmuggled;
  std::vector<Case> cases = {
      {"Content-Length then Transfer-Encoding",
       smuggling("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked_end), 400, ""},
      {"Transfer-Encoding then Content-Length",
       smuggling("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked_end), 400, ""},
      {"two different Content-Lengths", smuggling("Content-Length: 0\r\nContent-Length: 52\r\n", kSmuggled), 400, ""},
      {"two equal Content-Lengths", smuggling("Content-Length: 52\r\nContent-Length: 52\r\n", kSmuggled), 400, ""},
      {"a Content-Length list", smuggling("Content-Length: 0, 52\r\n", kSmuggled), 400, ""},
      {"a signed Content-Length", smuggling("Content-Length: +0\r\n", kSmuggled), 400, ""},
      {"chunked not the last coding", smuggling("Transfer-Encoding: chunked, identity\r\n", chunked_end), 400, ""},
      {"an unknown coding", smuggling("Transfer-Encoding: xchunked\r\n", chunked_end), 400, ""},
      {"two Transfer-Encoding fields",
       smuggling("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", chunked_end), 400, ""},
      {"Transfer-Encoding in HTTP/1.0",
       "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_end, 400, ""},
      {"a space before the colon", smuggling("Transfer-Encoding : chunked\r\n", chunked_end), 400, ""},
      {"a folded Transfer-Encoding", smuggling("Transfer-Encoding:\r\n chunked\r\n", chunked_end), 400, ""},
      {"a folded ordinary field", smuggling("X-Note: a\r\n\tb\r\nContent-Length: 0\r\n", kSmuggled), 400, ""},
      {"bare line feeds", "GET /nema HTTP/1.1\nHost: 127.0.0.1\n\n" + std::string(kSmuggled), 400, ""},
      {"a bare carriage return", "GET /nema HTTP/1.1\r\nHost: 127.0.0.1\rX: y\r\n\r\n" + std::string(kSmuggled), 400,
       ""},
      {"a chunk size beyond 64 bits",
       smuggling("Transfer-Encoding: chunked\r\n", "1ffffffffffffffff\r\nx\r\n0\r\n\r\n" + std::string(kSmuggled)), 400,
       ""},
  };
  for (const char* name : {"Bad Name", "Bad(Name)", "Bad\x7fName", "Bad\x01Name", "", "Bad\xc3\xa9Name", "Bad/Name"}) {
    std::string field = std::string(name) + ": x\r\nContent-Length: 0\r\n";
    cases.push_back({"an invalid header name", smuggling(field, kSmuggled), 400, ""});
  }
  cases.push_back({"a NUL in a header value", smuggling("X-Note: a\0b\r\nContent-Length: 0\r\n"s, kSmuggled), 400, ""});
  run(cases);
  EXPECT_EQ(web_->stderr_text(), "");
}

TEST_F(HostileInput, OverLongHeadsAreRefusedAndTheLimitIsNotTooLow) {
  const std::size_t kLimit = 1 << 20;
  std::string many;
  while (many.size() < kLimit + 4096) many += "X-Filler-" + std::to_string(many.size()) + ": abcdefghijklmnop\r\n";
  run({
      {"a request line over 1 MiB", get_request("/" + std::string(kLimit + 1024, 'a')), 431, ""},
      {"one field over 1 MiB",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(kLimit + 1024, 'b') + "\r\n\r\n", 431, ""},
      {"many fields over 1 MiB together", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many + "\r\n", 431, ""},
      {"a head just under 1 MiB",
       "GET /nema/ovoga HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Big: " + std::string(kLimit - 4096, 'c') +
           "\r\n\r\n",
       404, kNotFound},
  });
  EXPECT_EQ(web_->stderr_text(), "");
}

TEST_F(HostileInput, HostileBytesAndSqlInPathsChangeNothing) {
  const std::string before = table_digest();
  run({
      {"a raw NUL in the target", "GET /dan/\0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"s, 400, ""},
      {"%00 as the date", get_request("/dan/%00"), 404,
       "parsing time \"\\x00\" as \"2006-01-02\": cannot parse \"\\x00\" as \"2006\"\n"},
      {"%00 as the id", get_request("/%00/clanak-20"), 404, kNotFound},
      // The slug compared must be the whole slug, not the part before the
      // NUL: the server refuses it like any other byte text cannot hold.
      {"%00 inside a slug", get_request("/20/clanak-20%00junk"), 404, kBadByte + "0x00"s},
      {"invalid UTF-8 as the date", get_request("/dan/%ff"), 404,
       "parsing time \"\\xff\" as \"2006-01-02\": cannot parse \"\\xff\" as \"2006\"\n"},
      {"invalid UTF-8 as a slug", get_request("/20/%ff%fe"), 404, kBadByte + "0xff"s},
      {"a raw invalid UTF-8 byte in the target",
       "GET /20/\xff HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404, kBadByte + "0xff"s},
      {"a bad percent escape", get_request("/20/clanak%2"), 400, ""},
      {"a climb out of the root", get_request("/dan/..%2f..%2f..%2fetc%2fpasswd"), 301, ""},
      {"a quoted condition as the slug", get_request("/20/x'%20or%20'1'='1"), 404, kNoRows},
      {"a comment after a quote", get_request("/20/clanak-20';--"), 404, kNoRows},
      {"a second statement", get_request("/20/x';%20drop%20table%20articles;--"), 404, kNoRows},
      {"a quoted condition after the date", get_request("/dan/2022-03-14'%20or%20'1'='1"), 404,
       "parsing time \"2022-03-14' or '1'='1\": extra text: \"' or '1'='1\"\n"},
      {"a condition as the id", get_request("/20%20or%201=1/clanak-20"), 404, kNotFound},
      {"the largest id", get_request("/9223372036854775807/clanak-20"), 404, kNoRows},
      {"one past the largest id", get_request("/9223372036854775808/clanak-20"), 404, kNoRows},
      {"an id of 40 digits", get_request("/9999999999999999999999999999999999999999/clanak-20"), 404, kNoRows},
  });
  auto climb = get("/dan/..%2f..%2f..%2fetc%2fpasswd");
  ASSERT_TRUE(climb) << climb.error();
  EXPECT_EQ(climb->header("Location"), "/etc/passwd");
  EXPECT_EQ(table_digest(), before);
  EXPECT_EQ(web_->stderr_text(), "");
  auto page = get("/20/clanak-20");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
}

// The attribute values of `name` in a page, entities decoded as far as a
// browser would for the comparison below.
std::vector<std::string> attribute_values(const std::string& page, const std::string& name) {
  std::vector<std::string> out;
  const std::string open = " " + name + "=\"";
  for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    std::size_t start = at + open.size();
    std::size_t end = page.find('"', start);
    if (end == std::string::npos) break;
    std::string v = page.substr(start, end - start);
    std::string decoded;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '&') {
        std::size_t semi = v.find(';', i);
        if (semi != std::string::npos) {
          std::string ent = v.substr(i + 1, semi - i - 1);
          long code = -1;
          if (ent.size() > 1 && ent[0] == '#') {
            code = (ent[1] == 'x' || ent[1] == 'X') ? std::strtol(ent.c_str() + 2, nullptr, 16)
                                                    : std::strtol(ent.c_str() + 1, nullptr, 10);
          } else if (ent == "amp") {
            code = '&';
          } else if (ent == "colon") {
            code = ':';
          } else if (ent == "Tab") {
            code = '\t';
          }
          if (code > 0 && code < 128) {
            decoded += static_cast<char>(code);
            i = semi;
            continue;
          }
        }
      }
      decoded += v[i];
    }
    out.push_back(decoded);
  }
  return out;
}

// What a browser would run as script: a javascript:, vbscript: or data:
// address, once control characters and white space are dropped.
bool script_address(const std::string& value) {
  std::string s;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u != 0x7f) s += static_cast<char>(std::tolower(u));
  }
  return s.rfind("javascript:", 0) == 0 || s.rfind("vbscript:", 0) == 0 || s.rfind("data:", 0) == 0;
}

TEST_F(HostileInput, StoredMarkupAndScriptAddressesNeverReachThePageRaw) {
  struct Row {
    int id;
    const char* title;
    const char* slug;
    const char* url;
    const char* path;           // the article page's address
    const char* expected_href;  // its source link, or nullptr when safe to keep
  };
  const Row rows[] = {
      {101, "<script>alert(\"t\")</script>'&", "a\"b<c>'d e", "javascript:alert(1)", "/101/a%22b%3Cc%3E'd%20e",
       "#ZgotmplZ"},
      {102, "Dva", "dva", "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", "/102/dva", "#ZgotmplZ"},
      {103, "Tri", "x' or '1'='1", " JaVaScRiPt:alert(1)", "/103/x'%20or%20'1'='1", "#ZgotmplZ"},
      {104, "Cetiri", "cetiri", "java\tscript:alert(1)", "/104/cetiri", "#ZgotmplZ"},
      {105, "\"><img src=x onerror=alert(1)>", "pet", "https://example.com/a?b=\"c\"&d=<e>", "/105/pet", nullptr},
  };
  {
    auto db = support::Database::open();
    ASSERT_TRUE(db) << db.error();
    for (const Row& r : rows) {
      std::string sql = "insert into articles values (" + std::to_string(r.id) + ", " + sql_literal(r.title) +
                        ", 'Sadrzaj koji je dovoljno dug.', " + sql_literal(r.slug) + ", " + sql_literal(r.url) +
                        ", 2, '2022-03-14 12:00:00+00')";
      ASSERT_TRUE(db->exec(sql)) << sql;
    }
  }
  std::vector<std::pair<std::string, std::string>> pages;
  for (const char* path : {"/dan/2022-03-14"}) {
    auto p = get(path);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->status, 200) << path;
    pages.emplace_back(path, p->body);
  }
  for (const Row& r : rows) {
    auto p = get(r.path);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->status, 200) << r.path << ": " << p->body;
    pages.emplace_back(r.path, p->body);
    const auto hrefs = attribute_values(p->body, "href");
    if (r.expected_href != nullptr) {
      EXPECT_NE(std::find(hrefs.begin(), hrefs.end(), r.expected_href), hrefs.end()) << r.path;
    } else {
      EXPECT_NE(std::find_if(hrefs.begin(), hrefs.end(),
                             [](const std::string& h) { return h.rfind("https://example.com/a?b=", 0) == 0; }),
                hrefs.end())
          << r.path << ": a safe address is kept";
    }
  }
  for (const auto& [path, body] : pages) {
    SCOPED_TRACE(path);
    EXPECT_EQ(body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(body.find("<img src=x"), std::string::npos);
    EXPECT_EQ(body.find("<c>"), std::string::npos);
    EXPECT_EQ(body.find("<e>"), std::string::npos);
    // The head holds the site's own icon, an inline image; what the rows
    // bring onto the page is in the body.
    const std::string shown = body.substr(std::min(body.find("<body"), body.size()));
    for (const char* attr : {"href", "src", "action"}) {
      for (const std::string& v : attribute_values(shown, attr)) EXPECT_FALSE(script_address(v)) << attr << "=" << v;
    }
  }
  EXPECT_NE(pages[0].second.find("&lt;script&gt;alert(&#34;t&#34;)&lt;/script&gt;&#39;&amp;"), std::string::npos)
      << "the title is shown as text";
  EXPECT_EQ(web_->stderr_text(), "");
}

TEST(DatabasePassword, QuotesBackslashesAndSpacesReachTheServerIntact) {
  ASSERT_TRUE(fill_articles("2022-03-13", 3, 18));
  const std::string original = support::db_password();
  ASSERT_FALSE(original.empty()) << "the tests need KALENDOWEB_DB_PASSWORD";
  auto admin = support::Database::open();
  ASSERT_TRUE(admin) << admin.error();
  // Put back the environment's password, whatever happens below; the open
  // session keeps working across the change.
  struct Restore {
    support::Database& db;
    std::string password;
    ~Restore() { (void)db.exec("alter role kalendo password " + sql_literal(password)); }
  } restore{*admin, original};

  const std::string hostile = " it's a \"p\\ss\" word\\' with spaces \\";
  ASSERT_TRUE(admin->exec("alter role kalendo password " + sql_literal(hostile)));
  support::TempDir files;
  files.write("password", hostile + "\n");
  struct Way {
    const char* name;
    std::vector<std::string> env;
  };
  const Way ways[] = {
      {"in the environment", {"KALENDOWEB_DB_PASSWORD=" + hostile, "KALENDOWEB_DB_PASSWORD_FILE="}},
      {"in a file", {"KALENDOWEB_DB_PASSWORD=", "KALENDOWEB_DB_PASSWORD_FILE=" + (files.path() / "password").string()}},
      {"wrong", {"KALENDOWEB_DB_PASSWORD=" + hostile + "x", "KALENDOWEB_DB_PASSWORD_FILE="}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ServiceOptions so;
    so.env = way.env;
    so.env.emplace_back("PGPASSWORD=");
    auto svc = Service::start(so);
    ASSERT_TRUE(svc) << svc.error();
    auto day = get("/dan/2022-03-14");
    auto article = get("/20/clanak-20");
    ASSERT_TRUE(day && article);
    const bool right = std::string_view(way.name) != "wrong";
    EXPECT_EQ(day->status, right ? 200 : 500) << day->body;
    EXPECT_EQ(article->status, right ? 200 : 404) << article->body;
    if (!right) {
      EXPECT_NE(day->body.find("password authentication failed"), std::string::npos) << day->body;
    }
    // The secret is never shown or printed, not even when it is refused.
    for (const std::string& text : {day->body, article->body, (*svc)->stdout_text(), (*svc)->stderr_text()}) {
      EXPECT_EQ(text.find("p\\ss"), std::string::npos);
      EXPECT_EQ(text.find("it's a"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace fault
