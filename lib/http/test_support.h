// Test helpers: a server running on a free loopback port in a background
// thread, and a small blocking client that speaks raw bytes and reads
// answers with its own minimal response parser (independent of the server's
// code). Used by this module's tests only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/http/handler.h"
#include "lib/http/server.h"

namespace http::testing {

using namespace std::chrono_literals;

class TestServer {
 public:
  TestServer(ServerOptions options, Handler handler);
  ~TestServer();
  std::uint16_t port() const { return server_.port(); }
  Server& server() { return server_; }

 private:
  static ServerOptions loopback(ServerOptions o) {
    o.address = "127.0.0.1";
    o.port = 0;
    return o;
  }
  Server server_;
  std::thread thread_;
};

struct Answer {
  int status = 0;
  std::string status_line;
  std::string head;  // raw head, status line and fields
  std::multimap<std::string, std::string> fields;  // names in lower case
  std::string body;
  bool chunked = false;
  bool has(std::string_view name) const;
  std::string get(std::string_view name) const;  // "" when absent
  std::size_t count(std::string_view name) const;
};

class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends all of `bytes`; false if the connection failed.
  bool send(std::string_view bytes);
  // Reads one answer; nullopt on timeout, end of stream before a full
  // answer, or garbage. `head_request`: the answer has no body.
  std::optional<Answer> read_answer(bool head_request = false,
                                    std::chrono::milliseconds timeout = 5s);
  // True once the server closed the connection (EOF or reset) within the
  // timeout, with no further bytes before it.
  bool closed_within(std::chrono::milliseconds timeout, std::string* extra = nullptr);
  // Everything until the server closes (or the timeout).
  std::string read_to_close(std::chrono::milliseconds timeout = 5s);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false: EOF, error, timeout
  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// A whole exchange on a fresh connection.
std::optional<Answer> roundtrip(std::uint16_t port, std::string_view request,
                                bool head_request = false);

// The process's resident set size in KiB.
long rss_kib();
// Threads of this process.
int thread_count();

}  // namespace http::testing
