// The server's life beyond serving: the graceful stop, a listening socket
// handed over instead of bound, and the health a watchdog reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/test_server.h"

namespace http {
namespace {

using namespace http::testing;

// A server on its own thread whose serve() result the test reads.
struct Serving {
  explicit Serving(ServerOptions o, Handler h) : server(std::move(o)) {
    EXPECT_TRUE(server.listen());
    // listen() has already run on the constructing thread, so port() can be read once the
    // constructor returns. serve() blocks until the server stops and so gets its own thread; the
    // lambda is mutable to let the handler be moved on into it.
    result = std::async(std::launch::async, [this, h = std::move(h)]() mutable { return server.serve(std::move(h)); });
  }
  // stop() has to come before the wait, which would otherwise last as long as serve() does. A test
  // that has already called result.get() leaves the future invalid, and then there is nothing to
  // wait for.
  ~Serving() {
    server.stop();
    if (result.valid()) result.wait();
  }
  Server server;
  std::future<std::expected<void, std::string>> result;
};

const char* kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Three connections are caught in different states by the same shutdown(): idle is closed without
// an answer, busy gets the answer its worker is still producing, and fresh may still send its
// first request and have it answered.
TEST(Lifecycle, ShutdownFinishesWhatArrivedAndClosesTheRest) {
  ServerOptions o = test_options();
  o.address = "127.0.0.1";
  o.port = 0;
  std::atomic<bool> slow_started{false};
  Serving s(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      slow_started = true;
      std::this_thread::sleep_for(400ms);
    }
    w.write("done " + r.path);
  });
  const std::uint16_t port = s.server.port();

  Client idle(port);  // between requests
  ASSERT_TRUE(idle.send(kGet));
  ASSERT_TRUE(idle.read_answer());
  Client busy(port);  // its request is on a worker
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  Client fresh(port);  // connected, its request not yet sent
  // Waits up to 200 times 5 ms, one second, for the worker to enter the handler; shutting down
  // earlier might find the request not yet begun. The handler then sleeps 400 ms, which leaves
  // time for the 50 ms pause below.
  for (int i = 0; i < 200 && !slow_started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(slow_started);
  std::this_thread::sleep_for(50ms);  // the fresh connection is accepted

  s.server.shutdown();
  EXPECT_TRUE(idle.closed_within(2000ms));
  EXPECT_FALSE(Client(port).connected()) << "accepts after the stop began";
  ASSERT_TRUE(fresh.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Neither request asked for a close, and HTTP/1.1 keeps connections open by default, so the
  // "close" here comes from the shutdown.
  for (Client* c : {&busy, &fresh}) {
    auto a = c->read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c->closed_within(2000ms));
  }
  EXPECT_EQ(busy.read_to_close(100ms), "");
  ASSERT_EQ(s.result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(s.result.get());
}

// The stop must be remembered: a serve() that starts after shutdown() returns success instead of
// waiting for a stop that has already been asked for.
TEST(Lifecycle, ShutdownBeforeServeReturnsAtOnce) {
  ServerOptions o = test_options();
  o.port = 0;
  Server server(o);
  server.shutdown();
  EXPECT_TRUE(server.serve([](ResponseWriter&, Request&) {}));
}

// The address and port in the options differ from the passed socket's, so both the reported port
// and the answered request show which socket is in use.
TEST(Lifecycle, ServesOnAPassedListeningSocket) {
  support::Listener passed(128);
  ASSERT_GE(passed.fd, 0);
  const std::uint16_t port = passed.port;
  ServerOptions o = test_options();
  o.address = "192.0.2.1";  // not bound: the passed socket is used instead
  o.port = 1;
  o.listen_fd = ::dup(passed.fd);  // the server owns what it is given
  Serving s(o, [](ResponseWriter& w, Request&) { w.write("passed"); });
  EXPECT_EQ(s.server.port(), port);
  auto a = roundtrip(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "passed");
}

// The socket is a TCP stream socket, but listen() was never called on it, so its type alone must
// not be enough for the server to accept it.
TEST(Lifecycle, RefusesADescriptorThatDoesNotListen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ServerOptions o = test_options();
  o.listen_fd = fd;
  Server server(o);
  auto r = server.listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "listen on descriptor " + std::to_string(fd) + ": not a listening stream socket");
}

TEST(Lifecycle, HealthSeesABlockedLoopAndStalledWorkers) {
  ServerOptions o = test_options();
  o.network_threads = 2;
  o.worker_threads = 1;
  // Sends /loop to a network thread and leaves every other path to the single worker, so two
  // requests are enough to block one thread of each kind.
  o.runs_inline = [](const Request& r) { return r.path == "/loop"; };
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  TestServer server(o, [&](ResponseWriter& w, Request&) {
    ++blocked;
    while (!release) std::this_thread::sleep_for(1ms);
    w.write("released");
  });
  Health healthy;
  for (int i = 0; i < 200 && !healthy.loops_turn; ++i) {  // until it serves
    healthy = server.server().health(100ms);
    if (!healthy.loops_turn) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(healthy.loops_turn);
  EXPECT_EQ(healthy.workers_stalled, std::chrono::steady_clock::duration::zero());

  // One loop runs a handler that does not return, the worker another one.
  Client on_loop(server.port());
  Client on_worker(server.port());
  ASSERT_TRUE(on_loop.send("GET /loop HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(on_worker.send("GET /pool HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 400 && blocked < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(blocked, 2);
  // Both handlers have been entered by now; the pause lets the worker's stall grow to the 100 ms
  // expected below.
  std::this_thread::sleep_for(100ms);
  auto wedged = server.server().health(100ms);
  EXPECT_FALSE(wedged.loops_turn);
  EXPECT_GE(wedged.workers_stalled, 100ms);

  // Releases both handlers. Their answers are read first, so that the last health check does not
  // meet a loop still held by the handler.
  release = true;
  ASSERT_TRUE(on_loop.read_answer());
  ASSERT_TRUE(on_worker.read_answer());
  EXPECT_TRUE(server.server().health(1000ms).loops_turn);
}

}  // namespace
}  // namespace http
