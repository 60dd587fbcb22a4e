// The HTTP layer's server in-process for its own tests: serving on a free
// loopback port in a background thread, and the test client under the names
// those tests use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

#include "lib/http/handler.h"
#include "lib/http/server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace http::testing {

using namespace std::chrono_literals;

// Options for a test's server: loopback, a free port, 15 s deadlines and
// keep-alive period, 2 network threads, 16 workers, 1 MiB heads, 256 KiB
// bodies. A test changes what it is about.
inline ServerOptions test_options() {
  ServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.read_timeout = 15s;
  o.write_timeout = 15s;
  o.keepalive_period = 15s;
  o.network_threads = 2;
  o.worker_threads = 16;
  o.max_header_bytes = std::size_t{1} << 20;
  o.max_body_bytes = std::size_t{256} << 10;
  return o;
}

// Serves `handler` with `options` on 127.0.0.1 and a free port until
// destroyed. A server that cannot listen aborts the test program.
class TestServer {
 public:
  TestServer(ServerOptions options, Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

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

using Answer = support::Response;
using support::Client;
using support::roundtrip;
using support::rss_kib;
using support::thread_count;

}  // namespace http::testing
