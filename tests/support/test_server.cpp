/*
 * Listens on the constructing thread and serves on a second one, so port() is usable once the
 * constructor returns.
 */
#include "tests/support/test_server.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace http::testing {

TestServer::TestServer(ServerOptions options, Handler handler) : server_(loopback(std::move(options))) {
  auto r = server_.listen();
  if (!r) {
    std::fprintf(stderr, "test server: %s\n", r.error().c_str());
    std::abort();
  }
  thread_ = std::thread([this, h = std::move(handler)]() mutable {
    auto s = server_.serve(std::move(h));
    if (!s) std::fprintf(stderr, "test server ended: %s\n", s.error().c_str());
  });
}

TestServer::~TestServer() {
  // Must precede join(), which would otherwise wait for a serve() still running.
  server_.stop();
  thread_.join();
}

}  // namespace http::testing
