// The answers handlers produce, read off a real socket: framing after the
// 2 KiB buffer, HEAD, sniffed Content-Type, Date, the frozen head, and the
// error answer before and after a page has begun.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "lib/http/date.h"
#include "tests/support/test_server.h"

namespace http {
namespace {

using namespace http::testing;

// GET /N writes N bytes of 'a', in pieces of /N/P bytes when given.
void write_n(ResponseWriter& w, Request& r) {
  // std::stoul stops at the first character that is not a digit, so "/2048/1" gives 2048 here.
  std::size_t n = std::stoul(r.path.substr(1));
  std::size_t piece = n;
  // The search starts at index 1 to skip the path's leading slash.
  if (auto slash = r.path.find('/', 1); slash != std::string::npos) {
    piece = std::stoul(r.path.substr(slash + 1));
  }
  std::string chunk(piece, 'a');
  // `piece` is also the step, so P must be at least 1 unless N is 0; "/0" ends at once because 0 <
  // 0 is false. std::min trims the last piece: "/30000/7" makes 4285 writes of 7 bytes, then one
  // of 5.
  for (std::size_t done = 0; done < n; done += piece) {
    w.write(std::string_view(chunk).substr(0, std::min(piece, n - done)));
  }
}

// Each row pins one branch of the framing choice. 2048 bytes just fit the held buffer, so finish()
// sends them with a length; byte 2049 makes write() commit early, chunked for 1.1 and until the
// close for 1.0, which overrides the client's keep-alive. With "/30000/7", 292 writes buffer 2044
// bytes and the next one sends a first chunk of 2051. "HEAD /0" has no length because build_head()
// leaves it out when nothing was written, and "HEAD /5000" because the head left before the total
// was known.
TEST(Response, BuffersTwoKibibytesThenStreams) {
  TestServer server(test_options(), write_n);
  struct Case {
    const char* request;
    bool head;
    int length;  // expected Content-Length, -1 for none
    bool chunked;
    bool closes;
    std::size_t body;  // bytes of body on the wire
  } cases[] = {
      {"GET /0 HTTP/1.1\r\nHost: x\r\n\r\n", false, 0, false, false, 0},
      {"GET /2048 HTTP/1.1\r\nHost: x\r\n\r\n", false, 2048, false, false, 2048},
      {"GET /2048/1 HTTP/1.1\r\nHost: x\r\n\r\n", false, 2048, false, false, 2048},
      {"GET /2049 HTTP/1.1\r\nHost: x\r\n\r\n", false, -1, true, false, 2049},
      {"GET /30000/7 HTTP/1.1\r\nHost: x\r\n\r\n", false, -1, true, false, 30000},
      {"GET /2048 HTTP/1.0\r\n\r\n", false, 2048, false, true, 2048},
      {"GET /2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, -1, false, true, 2049},
      {"HEAD /100 HTTP/1.1\r\nHost: x\r\n\r\n", true, 100, false, false, 0},
      {"HEAD /0 HTTP/1.1\r\nHost: x\r\n\r\n", true, -1, false, false, 0},
      {"HEAD /5000 HTTP/1.1\r\nHost: x\r\n\r\n", true, -1, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server.port());
    ASSERT_TRUE(client.send(c.request));
    // The reader is told about HEAD because "HEAD /100" announces 100 bytes and sends none.
    auto a = client.read_answer(c.head);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    // -1 stands for a missing field, which keeps "no length" apart from "Content-Length: 0".
    EXPECT_EQ(a->has("Content-Length") ? std::stoi(a->get("Content-Length")) : -1, c.length);
    EXPECT_EQ(a->chunked, c.chunked);
    EXPECT_EQ(a->body, std::string(c.body, 'a'));
    // Whatever the handler wrote is sniffed, HEAD included; nothing, no type.
    bool wrote = std::string_view(c.request).substr(c.head ? 6 : 5, 1) != "0";
    // `wrote` looks only at the first digit of the path, at offset 5 after "GET /" or 6 after
    // "HEAD /", so a new row with a nonzero N must not begin it with 0.
    EXPECT_EQ(a->get("Content-Type"), wrote ? "text/plain; charset=utf-8" : "");
    if (c.closes) {
      EXPECT_TRUE(client.closed_within(2s));
    } else {
      // The connection carries a second request.
      ASSERT_TRUE(client.send("GET /3 HTTP/1.1\r\nHost: x\r\n\r\n"));
      // Stray bytes left by the first answer, such as a body sent after HEAD, would be read here
      // in place of this answer.
      auto b = client.read_answer();
      ASSERT_TRUE(b);
      EXPECT_EQ(b->body, "aaa");
    }
  }
}

TEST(Response, KeepAliveFollowsTheRequest) {
  TestServer server(test_options(), [](ResponseWriter& w, Request&) { w.write("ok"); });
  {  // 1.1: kept by default, pipelined answers in order, closed on request
    Client c(server.port());
    // Both requests go out in one send, so the second is already waiting while the first is
    // answered.
    ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
      auto a = c.read_answer();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, "ok");
      // Persistence is the 1.1 default, so build_head() stays silent about it.
      EXPECT_FALSE(a->has("Connection"));
    }
    ASSERT_TRUE(c.send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->get("Connection"), "close");
    EXPECT_TRUE(c.closed_within(2s));
  }
  {  // 1.0: closed by default
    Client c(server.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->get("Content-Length"), "2");
    // The close is the 1.0 default and the client did not ask otherwise, so no field announces it.
    EXPECT_FALSE(a->has("Connection"));
    EXPECT_TRUE(c.closed_within(2s));
  }
  {  // 1.0 asking for keep-alive
    Client c(server.port());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto a = c.read_answer();
      ASSERT_TRUE(a);
      // The two-byte body fits the buffer and gets a length; without one, the close would have to
      // mark its end.
      EXPECT_EQ(a->get("Connection"), "keep-alive");
      EXPECT_EQ(a->body, "ok");
    }
  }
}

TEST(Response, HeadOfTheAnswer) {
  TestServer server(test_options(), [](ResponseWriter& w, Request& r) {
    if (r.path == "/html") {
      w.write("  <!DOCTYPE html><title>x</title>");
    } else if (r.path == "/typed") {
      w.header().set("Content-Type", "application/json");
      w.write("<html>");
    } else if (r.path == "/late") {
      // Changes after the first byte do not reach the client.
      w.header().set("X-Early", "1");
      // This byte is only buffered, but it fixes status 200, and from here header() returns the
      // copy that is never sent.
      w.write("x");
      w.header().set("X-Late", "1");
      w.header().del("X-Early");
      w.write_header(500);
    } else if (r.path == "/explicit") {
      w.header().set("X-Before", "1");
      // The status is fixed with no body written; the head itself waits for finish().
      w.write_header(201);
      w.header().set("X-After", "1");
      EXPECT_TRUE(w.status_written());
    } else if (r.path == "/inject") {
      w.header().set("X-Value", "a\r\nSet-Cookie: evil=1");
      // A blank is not a token character, so build_head() skips the whole field.
      w.header().set("Bad Name", "x");
      w.write("x");
    } else if (r.path == "/length") {
      w.header().set("Content-Length", "5");
      w.write("hello");
      // The refused byte is not counted: written_ stays 5 and matches the declared length, which
      // lets the connection go on to "/short" below.
      EXPECT_FALSE(w.write("!"));  // beyond the declared length
    } else if (r.path == "/short") {
      w.header().set("Content-Length", "10");
      w.write("hello");
    }
  });
  auto a = roundtrip(server.port(), "GET /html HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get("Content-Type"), "text/html; charset=utf-8");

  a = roundtrip(server.port(), "GET /typed HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get("Content-Type"), "application/json");
  EXPECT_EQ(a->count("Content-Type"), 1u);

  ::testing::internal::CaptureStderr();
  a = roundtrip(server.port(), "GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  // The capture ends before the first ASSERT, since an early return would leave it active and the
  // next CaptureStderr would abort.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->get("X-Early"), "1");
  EXPECT_FALSE(a->has("X-Late"));
  EXPECT_NE(err.find("superfluous"), std::string::npos) << err;

  a = roundtrip(server.port(), "GET /explicit HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->status_line, "HTTP/1.1 201 Created");
  EXPECT_TRUE(a->has("X-Before"));
  EXPECT_FALSE(a->has("X-After"));
  EXPECT_EQ(a->get("Content-Length"), "0");
  EXPECT_FALSE(a->has("Content-Type"));  // empty body: nothing to sniff

  a = roundtrip(server.port(), "GET /inject HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->has("Set-Cookie"));
  // CR and LF each become one blank, hence two.
  EXPECT_EQ(a->get("X-Value"), "a  Set-Cookie: evil=1");
  EXPECT_FALSE(a->has("Bad Name"));

  Client c(server.port());
  ASSERT_TRUE(c.send("GET /length HTTP/1.1\r\nHost: x\r\n\r\n"));
  a = c.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get("Content-Length"), "5");
  EXPECT_EQ(a->body, "hello");
  // An answer shorter than its declared length cannot be followed by
  // another on the same connection.
  ASSERT_TRUE(c.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Read raw until the close, because only 5 of the 10 announced bytes come. The head went out
  // before finish() compared the two.
  std::string rest = c.read_to_close(2s);
  EXPECT_NE(rest.find("Content-Length: 10\r\n"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\nhello")) << rest;
  EXPECT_TRUE(c.closed_within(0ms));
}

TEST(Response, EveryAnswerHasADate) {
  TestServer server(test_options(), [](ResponseWriter& w, Request& r) {
    if (r.path == "/err") error(w, "404 page not found", 404);
    if (r.path == "/moved") {
      w.header().set("Location", "/x");
      w.write_header(301);
    }
    // 5000 bytes exceed the buffer, so this head is built inside write(), the others' in finish().
    if (r.path == "/big") w.write(std::string(5000, 'z'));
  });
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",      "GET /err HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /moved HTTP/1.1\r\nHost: x\r\n\r\n", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",  "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/3.0\r\nHost: x\r\n\r\n",
  };
  for (const char* req : requests) {
    SCOPED_TRACE(req);
    std::time_t before = std::time(nullptr);
    auto a = roundtrip(server.port(), req);
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->count("Date"), 1u);
    std::string date = a->get("Date");
    // The clock may tick during the exchange, so the second before and the second after are both
    // accepted.
    EXPECT_TRUE(date == format_http_date(before) || date == format_http_date(after)) << date;
  }
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(Response, ErrorAnswerBeforeAndAfterThePageBegan) {
  TestServer server(test_options(), [](ResponseWriter& w, Request& r) {
    if (r.path == "/partial") w.write("<!DOCTYPE html><p>partial");
    if (r.path == "/long") w.write("<!DOCTYPE html>" + std::string(3000, 'p'));
    // A length meant for the page must not survive into the error answer, whose body is 16 bytes,
    // newline included.
    if (r.path == "/length") w.header().set("Content-Length", "99");
    error(w, "boom: it failed", 500);
  });
  auto a = roundtrip(server.port(), "GET /length HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(a->get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a->get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a->get("Content-Length"), "16");
  EXPECT_EQ(a->body, "boom: it failed\n");

  struct Case {
    const char* path;
    std::string body;
    bool chunked;
  } cases[] = {
      {"/partial", "<!DOCTYPE html><p>partialboom: it failed\n", false},
      {"/long", "<!DOCTYPE html>" + std::string(3000, 'p') + "boom: it failed\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::testing::internal::CaptureStderr();
    a = roundtrip(server.port(), std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a);
    // The page's first write fixed 200, even for "/partial", whose 25 bytes were still in the
    // buffer when error() ran. What error() sets afterwards lands in the unsent copy, while its
    // text is appended to the page.
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(a->has("X-Content-Type-Options"));
    EXPECT_EQ(a->chunked, c.chunked);
    EXPECT_EQ(a->body, c.body);
    // One dated line: "YYYY/MM/DD HH:MM:SS http: superfluous ..."
    ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Offsets 4, 7 and 13 hold the two slashes and the first colon of the timestamp. The size
    // check keeps substr from throwing on a short line, which then fails the comparison instead.
    EXPECT_EQ(err.size() > 20 ? err.substr(4, 1) + err.substr(7, 1) + err.substr(13, 1) : "", "//:") << err;
    EXPECT_NE(err.find(" http: superfluous"), std::string::npos) << err;
    EXPECT_NE(err.find("500"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace http
