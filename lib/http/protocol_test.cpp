// Request in, answer out, over a real socket: the status line's version,
// the Connection field, and whether the connection carries another request
// afterwards, for HTTP/1.0 and 1.1 clients, later 1.x versions, other
// majors, transfer codings and Host values. One row per case.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/host.h"
#include "tests/support/test_server.h"

namespace http {
namespace {

using namespace http::testing;
using Field = std::pair<std::string, std::optional<std::string>>;  // nullopt: absent

// One exchange of the table below: the bytes to send and what must come back. Rows are filled in
// by position, so a new member belongs at the end with a default, as `head` has, or the existing
// rows would put their values in the wrong places.
struct Row {
  const char* name;
  std::string request;
  std::string status_line;
  // Just the fields a row cares about. Others in the answer go unchecked, apart from Date, which
  // the loop counts for each row.
  std::vector<Field> fields;
  // Chooses how the loop finishes the row: true sends a second request on the same connection,
  // false waits for the server to close it.
  bool stays_open;
  bool head = false;  // the answer has no body
};

// "/big" writes past the head buffer, "/close" asks for the connection to
// end, anything else answers "ok".
void handler(ResponseWriter& w, Request& r) {
  // The head has to leave before the length of these 5000 bytes is known. HTTP/1.0 has no chunked
  // coding to mark the end of such a body, so closing the connection must do it; that is why the
  // 1.0 row for this path expects "close" although its client asked for keep-alive.
  if (r.path == "/big") {
    w.write(std::string(5000, 'b'));
    return;
  }
  // Set ahead of the write, because a write implies status 200 and can send the head.
  if (r.path == "/close") w.header().set("Connection", "close");
  w.write("ok");
}

// The probe for a connection that should still be open. It is a plain 1.1 request with a Host, so
// it is valid by itself whatever version the row's first request used.
const std::string kNext = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

// Sends each row over a fresh connection and compares the answer, then tests what became of the
// connection. The second step matters because a Connection field can promise one thing while the
// socket does another.
TEST(Protocol, AnswersByVersionAndPersistence) {
  const std::optional<std::string> none;
  // One chunk of 3 bytes, then the zero-size chunk and the blank line that end the body. It is
  // complete, so in the accepted "chunked" row the next request starts exactly where the reader
  // stopped.
  const std::string chunked_body = "3\r\nabc\r\n0\r\n\r\n";
  // The version rows follow the reader's steps. "HTTP/1.9" has its last digit rewritten to 1 and
  // is then parsed as 1.1, so it needs a Host too. "HTTP/2.0" is well formed with another major,
  // hence 505. "HTTP/1.10" is nine characters where a version has eight, so it is neither
  // rewritten nor given 505 and ends as 400. "GET /" has one space instead of two and is refused
  // at its line end, without waiting for a blank line.
  const Row rows[] = {
      // HTTP/1.0: answered in 1.0, closed unless the request asks to keep it.
      {"1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", {{"Connection", none}, {"Content-Length", "2"}}, false},
      {"1.0 with Host",
       "GET / HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n\r\n",
       "HTTP/1.0 200 OK",
       {{"Connection", none}},
       false},
      {"1.0 keep-alive",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK",
       {{"Connection", "keep-alive"}, {"Content-Length", "2"}},
       true},
      {"1.0 keep-alive among tokens",
       "GET / HTTP/1.0\r\nConnection: TE, Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK",
       {{"Connection", "keep-alive"}},
       true},
      {"1.0 keep-alive and close",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       "HTTP/1.0 200 OK",
       {{"Connection", none}},
       false},
      {"1.0 Proxy-Connection keep-alive",
       "GET / HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK",
       {{"Connection", none}},
       false},
      {"1.0 keep-alive, body past the buffer",
       "GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK",
       {{"Connection", "close"}, {"Transfer-Encoding", none}},
       false},
      {"1.0 HEAD", "HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", {{"Connection", none}}, false, true},
      {"1.0 OPTIONS *",
       "OPTIONS * HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK",
       {{"Content-Length", "0"}, {"Connection", none}},
       false},
      {"1.0 handler asks to close",
       "GET /close HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK",
       {{"Connection", "close"}},
       false},
      // HTTP/1.1: kept unless either side closes, and a close is announced.
      {"1.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", {{"Connection", none}}, true},
      {"1.1 close",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Connection", "close"}},
       false},
      {"1.1 Proxy-Connection close",
       "GET / HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Connection", none}},
       true},
      {"1.1 handler asks to close",
       "GET /close HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Connection", "close"}},
       false},
      {"1.1 body left unread",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
       "HTTP/1.1 200 OK",
       {{"Connection", "close"}},
       false},
      {"1.1 100-continue",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Connection", "close"}},
       false},
      // Later minor versions are HTTP/1.1; other majors are refused.
      {"1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", {{"Connection", none}}, true},
      {"1.9 close",
       "GET / HTTP/1.9\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Connection", "close"}},
       false},
      {"1.9 without Host", "GET / HTTP/1.9\r\n\r\n", "HTTP/1.1 400 Bad Request", {{"Connection", "close"}}, false},
      {"2.0",
       "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported",
       {{"Connection", "close"}},
       false},
      {"0.9",
       "GET / HTTP/0.9\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported",
       {{"Connection", "close"}},
       false},
      {"no version", "GET /\r\n", "HTTP/1.1 400 Bad Request", {{"Connection", "close"}}, false},
      {"1.10", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", {{"Connection", "close"}}, false},
      // Transfer codings.
      {"gzip, chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body,
       "HTTP/1.1 501 Not Implemented",
       {{"Connection", "close"}},
       false},
      {"chunked, gzip",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + chunked_body,
       "HTTP/1.1 400 Bad Request",
       {{"Connection", "close"}},
       false},
      {"chunked, chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + chunked_body,
       "HTTP/1.1 400 Bad Request",
       {{"Connection", "close"}},
       false},
      {"gzip, chunked with a length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body,
       "HTTP/1.1 400 Bad Request",
       {{"Connection", "close"}},
       false},
      {"chunked on 1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body,
       "HTTP/1.0 400 Bad Request",
       {{"Connection", "close"}},
       false},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body,
       "HTTP/1.1 200 OK",
       {{"Connection", none}},
       true},
      // Host values.
      {"Host with a space",
       "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {{"Connection", "close"}},
       false},
      {"Host with a slash on 1.0",
       "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n",
       "HTTP/1.0 400 Bad Request",
       {{"Connection", "close"}},
       false},
      {"Host as IPv6 literal",
       "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Connection", none}},
       true},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK", {{"Connection", none}}, true},
  };
  ServerOptions o = test_options();
  o.read_timeout = 3s;  // the answers below come well before it
  o.write_timeout = 3s;
  // Lies between the body sizes in the table: the declared 100 bytes exceed it, so the handler
  // runs with the body unread and the connection ends, while the 3-byte chunked body fits and is
  // read whole.
  o.max_body_bytes = 64;
  TestServer server(o, handler);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new connection per row, so that a row which leaves its connection closed or half read
    // cannot disturb the next one.
    Client c(server.port());
    ASSERT_TRUE(c.send(row.request));
    // The flag tells the client not to wait for a body, since an answer to HEAD may carry a
    // Content-Length with no bytes after it. The 100-continue row never sends its 5 bytes, so its
    // answer arrives in time only if the server does not wait for them.
    auto a = c.read_answer(row.head, 1s);
    // A fatal assertion leaves the whole test, so the rows after a failing one do not run; the
    // EXPECT checks below let the loop go on.
    ASSERT_TRUE(a) << "no answer within 1 s";
    EXPECT_EQ(a->status_line, row.status_line);
    EXPECT_EQ(a->count("Date"), 1u);
    for (const auto& [name, value] : row.fields) {
      if (value) {
        EXPECT_EQ(a->get(name), *value) << name;
        // The count catches a field sent twice, which comparing one value could miss.
        EXPECT_EQ(a->count(name), 1u) << name;
      } else {
        EXPECT_FALSE(a->has(name)) << name << ": " << a->get(name);
      }
    }
    if (row.stays_open) {
      // This also shows that the version is settled per request: after a kept 1.0 exchange, the
      // 1.1 probe must be answered in 1.1.
      ASSERT_TRUE(c.send(kNext));
      auto b = c.read_answer(false, 1s);
      ASSERT_TRUE(b) << "the connection did not carry a second request";
      EXPECT_EQ(b->status_line, "HTTP/1.1 200 OK");
      EXPECT_EQ(b->body, "ok");
    } else {
      std::string extra;
      // Bytes that arrive before the close are collected in `extra`, so a failure shows what the
      // server sent instead of ending.
      EXPECT_TRUE(c.closed_within(2s, &extra)) << "left open; then got: " << extra;
    }
  }
}

// A 1.0 client that keeps its connection gets every answer in 1.0 and
// announced as kept, in order, pipelined or not.
TEST(Protocol, KeptHttp10ConnectionCarriesManyRequests) {
  TestServer server(test_options(), handler);
  Client c(server.port());
  const std::string req = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  // Three requests in one send, so the server must keep the bytes beyond the first request and
  // answer them in turn.
  ASSERT_TRUE(c.send(req + req + req));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Turns 0 to 2 read the answers to the pipelined requests; turns 3 and 4 each send one more
    // first, making five answers in all.
    if (i >= 3) {
      ASSERT_TRUE(c.send(req));
    }
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(a->get("Connection"), "keep-alive");
    EXPECT_EQ(a->body, "ok");
  }
  // Without keep-alive a 1.0 request ends the connection, even one that earlier requests had kept
  // open. The close goes unannounced, as in the table's plain "1.0" row.
  ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
  auto a = c.read_answer();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->has("Connection"));
  EXPECT_TRUE(c.closed_within(2s));
}

// Calls the validator directly, with no server, so the odd values are judged apart from request
// parsing. The empty value is valid here, while a 1.1 request with no Host field at all is refused
// by the reader, which counts the fields separately.
TEST(Protocol, HostValues) {
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"", true},
      {"example.com", true},
      {"example.com:8080", true},
      {"example.com:", true},  // an empty port is allowed by the grammar
      {"127.0.0.1:8080", true},
      {"999.1.1.1", true},  // not an IPv4 address, but a valid registered name
      {"xn--caf-dma.example", true},
      {"a_b-c~d", true},
      {"%41b.example", true},
      {"!$&'()*+,;=", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[2001:db8::1]:80", true},
      {"[::ffff:192.0.2.1]", true},
      {"[v1.fe80::a+en1]", true},
      {"[V7.x:y]:1", true},
      {"a b", false},
      {"a/b", false},
      {"a?b", false},
      {"a#b", false},
      {"a@b", false},
      {"a\"b", false},
      {"a<b>", false},
      {"caf\xC3\xA9.example", false},  // raw non-ASCII
      {"a\tb", false},
      {"a\\b", false},
      {"%4", false},
      {"%zz", false},
      {"host:80:80", false},
      {"host:8o", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:8a", false},
      {"[::g]", false},
      {"[]", false},
      {"[v.x]", false},
      {"[v1.]", false},
      {"[vg.x]", false},
      {"[v1.a/b]", false},
      {"[fe80::1%25eth0]", false},  // zone identifiers are not part of the grammar
  };
  for (const auto& c : cases) {
    // The value is printed in quotes so that an empty one, or one with a space or tab, can be
    // recognised in a failure.
    EXPECT_EQ(valid_host(c.value), c.valid) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace http
