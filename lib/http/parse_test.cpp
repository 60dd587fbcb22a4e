// What the server accepts as a request, over real sockets: its own 400, 431,
// 501 and 505 answers, framing that could smuggle a second request, OPTIONS *,
// request bodies, and the target's decoding.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lib/http/request_reader.h"
#include "lib/http/serve_bytes.h"
#include "tests/support/test_server.h"

namespace http {
namespace {

using namespace http::testing;
using namespace std::string_literals;

// Answers every request with its path and body size, and counts calls.
struct Echo {
  // Atomic because the server's threads increment it while the test thread reads it. The handler
  // captures `this`, so the Echo is declared before the server that uses it.
  std::atomic<int> calls{0};
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      ++calls;
      w.write("path=" + r.path + " body=" + std::to_string(r.body.size()) + "\n");
    };
  }
};

// The sizes in the cases below are worked out from these limits: 4096 bytes of head and 64 of
// body. The timeouts of 3 s are longer than the 2 s in which the tests expect a close, so a
// connection that merely times out does not pass for one closed after its answer.
ServerOptions small_limits() {
  ServerOptions o = test_options();
  o.max_header_bytes = 4096;
  o.max_body_bytes = 64;
  o.read_timeout = 3s;
  o.write_timeout = 3s;
  return o;
}

// The request is a std::string because some cases contain NUL bytes, which would end a C string
// early; their literals carry the s suffix for the same reason.
struct Refused {
  const char* name;
  std::string request;
  int status;
};

// Each request is refused with the given status, a plain-text answer that
// closes the connection, and no handler call. Where a second request hides
// behind ambiguous framing ("GET /smuggled"), it is never answered.
TEST(Parse, RefusesMalformedAndAmbiguousRequests) {
  // The smuggled request is 35 bytes and the body 40. Read as chunked, the body ends after its
  // first 5 bytes and a second request follows; read by Content-Length, all 40 bytes are body. Two
  // readers that disagree on this would see different requests, so sending both fields is refused.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = "0\r\n\r\n" + smuggled;
  const std::string n = std::to_string(body.size());
  // Some statuses lie close together. HTTP/1.10 is a syntax error (400), while 2.0 and 0.9 are
  // well formed but not supported (505). "gzip, chunked" has a clear end but a coding the server
  // does not decode (501), whereas with "chunked, gzip" the end of the body is unknown (400). The
  // endless head never sends its blank line, so the limit has to act before the head is complete.
  const Refused cases[] = {
      {"missing Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"no version", "GET /\r\nHost: x\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"star target for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"malformed version", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", 400},
      {"version 2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"version 0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505},
      {"prior-knowledge h2", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"head over limit", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", 431},
      {"endless head", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(6000, 'a'), 431},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"bare LF in a field", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", 400},
      {"bare CR", "GET / HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", 400},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", 400},
      {"folded first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"empty field name", "GET / HTTP/1.1\r\nHost: x\r\n: y\r\n\r\n", 400},
      {"separator in name", "GET / HTTP/1.1\r\nHost: x\r\nA(b): y\r\n\r\n", 400},
      {"NUL in name", "GET / HTTP/1.1\r\nHost: x\r\nA\0b: y\r\n\r\n"s, 400},
      {"NUL in value", "GET / HTTP/1.1\r\nHost: x\r\nA: y\0z\r\n\r\n"s, 400},
      {"CL and TE",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 400},
      {"TE and CL",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n\r\n" + body, 400},
      {"duplicate equal CL",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello" + smuggled, 400},
      {"conflicting CL",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" + smuggled, 400},
      {"CL list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello" + smuggled, 400},
      {"signed CL", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello" + smuggled, 400},
      {"negative CL", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n" + smuggled, 400},
      {"TE not final chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + body, 400},
      {"TE with other coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + body, 501},
      {"invalid Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"TE twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
       400},
      {"TE on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 400},
      {"TE identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + smuggled, 400},
  };
  Echo echo;
  TestServer server(small_limits(), echo.handler());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, since a refusal closes the one it came on. The server and
    // its Echo are shared, so the count after the loop covers all cases.
    Client client(server.port());
    ASSERT_TRUE(client.send(c.request));
    auto a = client.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->get("Connection"), "close");
    EXPECT_EQ(a->get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(a->has("Date"));
    // rfind at position 0 tests for a prefix: the body begins with the same status as the head, as
    // in "400 ".
    EXPECT_EQ(a->body.rfind(std::to_string(c.status) + " ", 0), 0u) << a->body;
    EXPECT_TRUE(client.closed_within(2s)) << "connection left open";
  }
  EXPECT_EQ(echo.calls.load(), 0);
}

TEST(Parse, AcceptsWhatTheStrictRulesAllow) {
  Echo echo;
  TestServer server(small_limits(), echo.handler());
  // The chunked case mixes what is allowed: a capital in the coding's name, a chunk extension and
  // a trailer; 3 and 2 bytes make a body of 5. In the last case the fixed text takes 32 bytes, so
  // with 4064 filler bytes the head is exactly 4096 long, the largest accepted.
  struct Accepted {
    const char* name;
    std::string request;
    std::string body;
  } cases[] = {
      {"1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", "path=/a body=0\n"},
      {"empty lines before the request", "\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", "path=/a body=0\n"},
      {"chunked body",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: "
       "t\r\n\r\n",
       "path=/c body=5\n"},
      {"body by length", "POST /l HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwxyz", "path=/l body=4\n"},
      {"absolute form", "GET http://example.com/p/q?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n", "path=/p/q body=0\n"},
      {"escaped path", "GET /d%C3%A9j%2Fa HTTP/1.1\r\nHost: x\r\n\r\n", "path=/d\xC3\xA9j/a body=0\n"},
      {"head at its limit", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(4096 - 32, 'a') + "\r\n\r\n",
       "path=/ body=0\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = roundtrip(server.port(), c.request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, c.body);
  }
}

TEST(Parse, OptionsStarIsAnsweredByTheServer) {
  Echo echo;
  TestServer server(small_limits(), echo.handler());
  // `extra` has to bring the empty line that ends the head, after any fields and before any body.
  auto options = [](const std::string& extra) { return "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + extra; };
  {
    // Bodies up to 4096 bytes are read and dropped; the connection goes on.
    Client c(server.port());
    ASSERT_TRUE(c.send(options("\r\n")));
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->get("Content-Length"), "0");
    EXPECT_TRUE(a->body.empty());
    EXPECT_FALSE(a->has("Content-Type"));
    // An absent Connection field means that an HTTP/1.1 connection stays open, which the next
    // request on the same client relies on.
    EXPECT_FALSE(a->has("Connection"));
    EXPECT_TRUE(a->has("Date"));
    // This body is far over the 64 bytes of max_body_bytes, so the allowance for "OPTIONS *" does
    // not depend on that option.
    ASSERT_TRUE(c.send(options("Content-Length: 4096\r\n\r\n" + std::string(4096, 'b'))));
    a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_FALSE(a->has("Connection"));
    // Shows that the whole body was consumed: any left-over 'b' would come before this request
    // line and spoil it.
    ASSERT_TRUE(c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "path=/next body=0\n");
  }
  // Both are one byte over the allowance, once by length and once chunked, where the size 1001 is
  // hexadecimal for 4097.
  for (const std::string& longer :
       {"Content-Length: 4097\r\n\r\n" + std::string(4097, 'b'),
        "Transfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'b') + "\r\n0\r\n\r\n"}) {
    // A longer body ends the connection after the answer.
    Client c(server.port());
    ASSERT_TRUE(c.send(options(longer)));
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->get("Content-Length"), "0");
    EXPECT_EQ(a->get("Connection"), "close");
    EXPECT_TRUE(c.closed_within(2s));
  }
  EXPECT_EQ(echo.calls.load(), 1);  // only GET /next reached the handler
}

// A body that is not read does not stop the request: the handler still runs, sees an empty body
// and answers 200. The connection has to end afterwards, because the server cannot tell where the
// next request starts without reading past the body. In the chunked case 41 is hexadecimal for 65,
// one byte over the limit.
TEST(Parse, UnreadBodiesEndTheConnection) {
  Echo echo;
  TestServer server(small_limits(), echo.handler());  // bodies up to 64 bytes
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"length over the limit", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'x')},
      {"chunks over the limit", "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" +
                                    std::string(65, 'x') + "\r\n0\r\n\r\n"},
      {"100-continue", "POST /big HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    // The second request goes out together with the first, so it is already waiting when the
    // answer is written. In the 100-continue case no body is sent at all, and the server gives its
    // final answer without asking for one.
    ASSERT_TRUE(client.send(c.request + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = client.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "path=/big body=0\n");
    EXPECT_EQ(a->get("Connection"), "close");
    EXPECT_TRUE(client.closed_within(2s)) << "a request after an unread body was served";
  }
  // A body within the limit reaches the handler, and the connection goes on.
  Client client(server.port());
  // Exactly at the limit of 64, with the next request directly behind the last body byte. The
  // second answer is right only if the reader stops after those 64 bytes and keeps the rest for
  // the next request.
  ASSERT_TRUE(client.send("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'y') +
                          "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = client.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "path=/ok body=64\n");
  a = client.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "path=/after body=0\n");
}

// Calls the target parser directly, without a server. "/a?" and "/%41%2f%2F+" both give an empty
// query and are told apart by has_query alone. The split is at the first '?', so later ones belong
// to the query; escapes are decoded in the path only, and '+' stays a plus sign. An absolute
// target without a path gives an empty path, not "/".
TEST(Parse, TargetParts) {
  struct Case {
    const char* target;
    const char* method;
    const char* path;
    const char* query;
    bool has_query;
  } cases[] = {
      {"/dan/x/./?a=1", "GET", "/dan/x/./", "a=1", true},
      {"/a?", "GET", "/a", "", true},
      {"/a?b?c", "GET", "/a", "b?c", true},
      {"/%41%2f%2F+", "GET", "/A//+", "", false},
      {"/%c3%a9?%zz", "GET", "/\xC3\xA9", "%zz", true},  // the query stays raw
      {"HTTP://h:8080/p?q", "GET", "/p", "q", true},
      {"http://h", "GET", "", "", false},
      {"*", "OPTIONS", "*", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = parse_request_target(c.target, c.method);
    // Stops the test on an error, since the checks below dereference the result.
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.query);
    EXPECT_EQ(t->has_query, c.has_query);
  }
  // In order: an escape with no digits, one with a single digit, one with a digit that is not
  // hexadecimal, a path without its leading slash, an empty target, and a host and port without a
  // scheme.
  for (const char* bad : {"/a%", "/a%4", "/%g0", "a", "", "h:80"}) {
    EXPECT_FALSE(parse_request_target(bad, "GET")) << bad;
  }
  // The method decides here: the same target is accepted for OPTIONS in the table above.
  EXPECT_FALSE(parse_request_target("*", "GET"));
}

// Runs four requests from one string without a socket. The third asks for a close, so the fourth
// stays unanswered although its bytes are there. The second has a body, so finding the third also
// depends on skipping exactly 3 bytes.
TEST(Parse, ServeBytesRunsPipelinedRequestsUntilAClose) {
  Echo echo;
  std::string out = serve_bytes(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
      "GET /4 HTTP/1.1\r\nHost: x\r\n\r\n",
      echo.handler());
  EXPECT_NE(out.find("path=/1 body=0\n"), std::string::npos);
  EXPECT_NE(out.find("path=/2 body=3\n"), std::string::npos);
  EXPECT_NE(out.find("path=/3 body=0\n"), std::string::npos);
  EXPECT_EQ(out.find("path=/4"), std::string::npos);
  // Checked before the next call, which uses the same Echo.
  EXPECT_EQ(echo.calls.load(), 3);
  // The first request lacks the Host field that HTTP/1.1 requires. After the 400 the valid request
  // behind it must not be answered, as the absence of a 200 confirms.
  std::string bad = serve_bytes("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", echo.handler());
  EXPECT_EQ(bad.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  EXPECT_EQ(bad.find("HTTP/1.1 200"), std::string::npos);
}

}  // namespace
}  // namespace http
