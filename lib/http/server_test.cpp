// The server's connections over real sockets: listener and socket options,
// listen failures, accept backoff, deadlines, threads, the worker pool and
// back-pressured streaming.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_server.h"

namespace http {
namespace {

using namespace http::testing;
using Clock = std::chrono::steady_clock;

void ok(ResponseWriter& w, Request&) { w.write("ok"); }

// Gives 0 for anything that is not an IPv4 socket. sockets_on() depends on that: it tries every
// open descriptor, and getsockname() fails on plain files, pipes and the like.
std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(a.sin_port);
}

// An unconnected socket, such as the listener, makes getpeername() fail and gives 0, which matches
// no client's port.
std::uint16_t peer_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// If getsockopt() fails, v keeps its -1, which no expectation here accepts as a value.
int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

// This process's sockets bound to `port`, found through /proc/self/fd.
std::vector<int> sockets_on(std::uint16_t port) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips "." and "..", which atoi() would turn into descriptor 0, and the descriptor of the
    // directory stream itself, which is gone once this function returns.
    if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
    if (local_port(fd) == port) out.push_back(fd);
  }
  ::closedir(d);
  return out;
}

TEST(Server, SocketOptions) {
  TestServer server(test_options(), ok);
  Client client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.read_answer());
  int listener = -1, accepted = -1;
  for (int fd : sockets_on(server.port())) {
    if (int_option(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1)
      listener = fd;
    else if (peer_port(fd) == local_port(client.fd()))
      accepted = fd;
  }
  ASSERT_NE(listener, -1);
  ASSERT_NE(accepted, -1);
  EXPECT_EQ(int_option(listener, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(int_option(accepted, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(int_option(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

TEST(Server, ListenFailureNamesTheAddress) {
  TestServer first(test_options(), ok);
  ServerOptions o = test_options();
  o.port = first.port();
  Server second(o);
  std::string want = "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use";
  auto r = second.listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), want);
  auto s = second.serve(ok);  // serve() listens itself and fails the same way
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), want);

  ServerOptions bad = test_options();
  bad.address = "not-an-address";
  bad.port = 8080;
  Server third(bad);
  auto t = third.listen();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "listen tcp not-an-address:8080: invalid address");
}

// The service's settings have no defaults in the HTTP layer: one left unset
// stops the server before it listens.
TEST(Server, RefusesOptionsLeftUnset) {
  const std::pair<const char*, void (*)(ServerOptions&)> cases[] = {
      {"read_timeout", [](ServerOptions& o) { o.read_timeout = {}; }},
      {"write_timeout", [](ServerOptions& o) { o.write_timeout = {}; }},
      {"keepalive_period", [](ServerOptions& o) { o.keepalive_period = {}; }},
      {"network_threads", [](ServerOptions& o) { o.network_threads = 0; }},
      {"worker_threads", [](ServerOptions& o) { o.worker_threads = 0; }},
      {"max_header_bytes", [](ServerOptions& o) { o.max_header_bytes = 0; }},
      {"max_body_bytes", [](ServerOptions& o) { o.max_body_bytes = 0; }},
  };
  for (const auto& [name, unset] : cases) {
    ServerOptions o = test_options();
    unset(o);
    Server srv(o);
    auto r = srv.serve(ok);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::string("server options: ") + name + " is not set");
  }
  ServerOptions none;
  Server srv(none);
  auto r = srv.listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "server options: read_timeout is not set");
}

TEST(Server, AcceptBackoffPolicy) {
  using std::chrono::milliseconds;
  // Zero gives the first 5, then each wait doubles; 640 would become 1280 but is cut to 1000 and
  // stays there.
  const std::vector<long> want{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  milliseconds d{0};
  std::vector<long> seen;
  seen.reserve(want.size());
  for (std::size_t i = 0; i < want.size(); ++i) seen.push_back((d = accept_backoff(d)).count());
  EXPECT_EQ(seen, want);
}

// Runs out of file descriptors for real: the server keeps retrying with a
// growing wait and serves the connection once descriptors are back; the
// wait starts over after a success.
TEST(Server, AcceptRetriesWhenOutOfDescriptors) {
  TestServer server(test_options(), ok);
  ::testing::internal::CaptureStderr();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free descriptor
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // lands in the backlog
    std::this_thread::sleep_for(100ms);                                 // about 5 + 10 + 20 + 40 ms of retries
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(rc, 0);
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    ::close(fd);
    // Wait until the server has closed its side too: a descriptor it frees
    // during the next round would let one accept succeed.
    for (int i = 0; i < 200 && sockets_on(server.port()).size() > 1; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string prefix = " http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.port()) +
                       ": too many open files; retrying in ";
  std::vector<std::string> waits;
  for (std::size_t pos = 0; (pos = err.find(prefix, pos)) != std::string::npos;) {
    pos += prefix.size();
    waits.push_back(err.substr(pos, err.find('\n', pos) - pos));
  }
  ASSERT_GE(waits.size(), 6u) << err;
  // Two rounds, each starting at 5 ms and doubling.
  std::vector<std::string> expected_start = {"5ms", "10ms", "20ms"};
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 3), expected_start) << err;
  auto second = std::find(waits.begin() + 1, waits.end(), "5ms");
  ASSERT_NE(second, waits.end()) << err;
  ASSERT_GE(waits.end() - second, 3) << err;
  EXPECT_EQ(std::vector<std::string>(second, second + 3), expected_start) << err;
}

TEST(Server, IdleConnectionsHoldNoThread) {
  ServerOptions o = test_options();
  o.network_threads = 2;
  o.worker_threads = 4;
  TestServer server(o, ok);
  ASSERT_TRUE(roundtrip(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const int threads = thread_count();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<Client>(server.port());
    ASSERT_TRUE(c->connected());
    if (i % 2 == 0) {  // half wait after an answer, half never spoke
      ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(c->read_answer());
    }
    idle.push_back(std::move(c));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(thread_count(), threads);
  for (int i : {1, 100, 199}) {  // all still served
    ASSERT_TRUE(idle[i]->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = idle[i]->read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ok");
  }
}

// Milliseconds until the server closes the connection while `tick` keeps
// being called every 50 ms (or -1 if it stays open for `limit`).
long ms_until_closed(Client& c, Clock::time_point from, std::chrono::milliseconds limit,
                     const std::function<void()>& tick = {}) {
  while (Clock::now() - from < limit) {
    if (tick) tick();
    pollfd p{c.fd(), POLLIN, 0};
    // A close by the server makes the socket readable and ends the poll early, so the 50 ms set
    // the pace of `tick` and do not round up the measured time.
    if (::poll(&p, 1, 50) == 1) {
      char b[256];
      ssize_t n = ::recv(c.fd(), b, sizeof b, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
      }
      ADD_FAILURE() << "unexpected bytes: " << std::string(b, static_cast<std::size_t>(n));
    }
  }
  return -1;
}

TEST(Server, ReadDeadlineCoversIdleWaitHeadAndBody) {
  ServerOptions o = test_options();
  o.read_timeout = 400ms;
  std::atomic<int> calls{0};
  TestServer server(o, [&](ResponseWriter& w, Request&) {
    ++calls;
    w.write("ok");
  });
  {  // nothing sent at all
    auto t0 = Clock::now();
    Client c(server.port());
    long ms = ms_until_closed(c, t0, 6s);
    EXPECT_GE(ms, 380);
    EXPECT_LT(ms, 5000);  // closed, and not only when the test gave up
  }
  {  // a head that keeps trickling in does not extend the deadline
    auto t0 = Clock::now();
    Client c(server.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
    long ms = ms_until_closed(c, t0, 6s, [&] { c.send("X"); });
    EXPECT_GE(ms, 380);
    EXPECT_LT(ms, 5000);  // closed, and not only when the test gave up
  }
  {  // a body that never completes
    auto t0 = Clock::now();
    Client c(server.port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf"));
    long ms = ms_until_closed(c, t0, 6s);
    EXPECT_GE(ms, 380);
    EXPECT_LT(ms, 5000);  // closed, and not only when the test gave up
  }
  {  // the wait for the next request on a kept-alive connection
    Client c(server.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.read_answer());
    auto t0 = Clock::now();
    long ms = ms_until_closed(c, t0, 6s);
    EXPECT_GE(ms, 330);   // the deadline started just before the answer arrived
    EXPECT_LT(ms, 5000);  // closed, and not only when the test gave up
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, WriteDeadlineClosesOnAClientThatDoesNotRead) {
  budget::Budget memory(4 << 20);
  ServerOptions o = test_options();
  o.write_timeout = 400ms;
  o.memory = &memory;
  std::atomic<long> failed_after_ms{-1};
  std::atomic<long> deadline_in_ms{-1};
  std::atomic<long long> accepted{0};
  TestServer server(o, [&](ResponseWriter& w, Request& r) {
    auto t0 = Clock::now();
    deadline_in_ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.write_deadline - t0).count();
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 1000; ++i) {
      if (!w.write(chunk)) {
        failed_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        return;
      }
      accepted += static_cast<long long>(chunk.size());
    }
  });
  Client c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 500 && failed_after_ms < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(deadline_in_ms.load(), 300);
  EXPECT_LE(deadline_in_ms.load(), 400);
  EXPECT_GE(failed_after_ms.load(), 300);
  EXPECT_LT(failed_after_ms.load(), 4000);
  // The connection was closed: what arrives ends well short of the 1000 MiB.
  std::string got = c.read_to_close(3s);
  EXPECT_TRUE(c.closed_within(0ms));
  EXPECT_LT(got.size(), static_cast<std::size_t>(accepted.load()) + (1 << 20) + 1024);
  EXPECT_EQ(memory.used(), 0u) << "the closed connection gave its memory back";
  EXPECT_LE(memory.peak(), memory.capacity()) << "an answer waiting to be sent never goes past the ceiling";
}

TEST(Server, HandlersRunOnABoundedPool) {
  ServerOptions o = test_options();
  o.worker_threads = 2;
  std::atomic<int> active{0}, most{0};
  TestServer server(o, [&](ResponseWriter& w, Request&) {
    int now = ++active;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(150ms);
    --active;
    w.write("done");
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& c : clients) {
    auto a = c->read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "done");
  }
  EXPECT_EQ(most.load(), 2);
}

TEST(Server, InlineHandlersDoNotWaitForWorkers) {
  ServerOptions o = test_options();
  o.worker_threads = 1;
  o.runs_inline = [](const Request& r) { return r.path == "/cheap"; };
  std::atomic<bool> release{false}, slow_started{false};
  TestServer server(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      slow_started = true;
      for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
    }
    w.write(r.path);
  });
  Client slow(server.port()), queued(server.port()), cheap(server.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 300 && !slow_started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(slow_started);  // the only worker is now busy
  ASSERT_TRUE(queued.send("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(cheap.send("GET /cheap HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = cheap.read_answer(false, 1s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/cheap");
  EXPECT_FALSE(queued.read_answer(false, 200ms));  // waits for the worker
  release = true;
  a = slow.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/slow");
  a = queued.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/queued");
}

TEST(Server, AnswerReachesTheClientWhileTheHandlerRuns) {
  std::atomic<bool> client_saw_it{false};
  std::atomic<bool> handler_waited_ok{false};
  TestServer server(test_options(), [&](ResponseWriter& w, Request&) {
    w.write(std::string(100 << 10, 's'));
    for (int i = 0; i < 300 && !client_saw_it; ++i) std::this_thread::sleep_for(10ms);
    handler_waited_ok = client_saw_it.load();
    w.write("end");
  });
  Client c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::size_t got = 0;
  auto t0 = Clock::now();
  while (got < (64 << 10) && Clock::now() - t0 < 3s) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char b[16384];
    ssize_t n = ::recv(c.fd(), b, sizeof b, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  client_saw_it = true;
  EXPECT_GE(got, std::size_t{64 << 10});
  c.read_to_close(3s);
  EXPECT_TRUE(handler_waited_ok.load());
}

TEST(Server, StreamingToASlowReaderKeepsMemoryFlat) {
  constexpr std::size_t kTotal = 50u << 20;
  budget::Budget memory(4 << 20);
  ServerOptions o = test_options();
  o.memory = &memory;
  TestServer server(o, [](ResponseWriter& w, Request&) {
    std::string piece(16 << 10, 'm');
    for (std::size_t sent = 0; sent < kTotal; sent += piece.size()) {
      if (!w.write(piece)) return;
    }
  });
  const long before = rss_kib();
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      long r = rss_kib();
      if (r > peak) peak = r;
      std::this_thread::sleep_for(5ms);
    }
  });
  Client c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::size_t wire = 0;
  std::string tail;
  tail.reserve(64);
  static char buf[65536];
  auto t0 = Clock::now();
  while (Clock::now() - t0 < 60s) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    wire += static_cast<std::size_t>(n);
    // Keep only the last bytes, without allocating per read.
    std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), 16);
    tail.append(buf + n - keep, keep);
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    if (tail.ends_with("\r\n0\r\n\r\n")) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // a slow reader
  }
  done = true;
  sampler.join();
  EXPECT_TRUE(tail.ends_with("\r\n0\r\n\r\n"));
  EXPECT_GT(wire, kTotal);
  // What waits to be sent never went past the ceiling, however slowly the
  // client read.
  EXPECT_LE(memory.peak(), memory.capacity());
  // Nor did the process grow with the 50 MiB the handler produced. (A
  // sanitizer keeps freed blocks in quarantine and shadows every page
  // touched, so its resident memory grows with the blocks that passed
  // through, not with what was held at once: there only the ceiling is
  // checked.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr long kLimitKiB = 16L << 10;
  EXPECT_LT(peak - before, kLimitKiB) << "RSS grew by " << (peak - before) << " KiB";
#endif
}

TEST(Server, ASlowReaderHoldsNoWorker) {
  constexpr std::size_t kBig = 8u << 20;
  budget::Budget memory(64 << 20);
  ServerOptions o = test_options();
  o.worker_threads = 1;
  o.memory = &memory;
  std::atomic<bool> big_done{false};
  TestServer server(o, [&](ResponseWriter& w, Request& r) {
    if (r.path != "/big") {
      w.write("small");
      return;
    }
    std::string piece(64 << 10, 'b');
    for (std::size_t sent = 0; sent < kBig; sent += piece.size()) w.write(piece);
    big_done = true;
  });
  auto slow = Client::connect(server.port(), 4096);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 500 && !big_done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(big_done) << "the handler waited for its reader";
  EXPECT_GT(memory.used(), kBig / 2) << "the answer waits in the connection's memory";
  // The one worker is free for the next request while the big answer waits.
  auto small = roundtrip(server.port(), "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "small");
  auto big = slow->read_answer(false, 20s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), kBig);
  for (int i = 0; i < 200 && memory.used() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(memory.used(), 0u);
}

TEST(Server, HandlerExceptionEndsOnlyItsConnection) {
  TestServer server(test_options(), [](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("handler bug");
    w.write("fine");
  });
  ::testing::internal::CaptureStderr();
  Client c(server.port());
  ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.closed_within(2s));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("handler bug"), std::string::npos) << err;
  auto a = roundtrip(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "fine");
}

// What an observer was told, in order.
class Recording final : public Observer {
 public:
  void accepted() noexcept override { note("accepted"); }
  void closed() noexcept override { note("closed"); }
  void closed_by_deadline(Waiting w) noexcept override {
    note(w == Waiting::Idle ? "deadline idle" : w == Waiting::Reading ? "deadline reading" : "deadline writing");
  }
  void refused(int status) noexcept override { note("refused " + std::to_string(status)); }
  void begun() noexcept override { note("begun"); }
  void ended(const Ended& e) noexcept override {
    note("ended " + std::string(e.route) + " " + std::to_string(e.status) + (e.sent ? " sent" : " cut"));
    const std::lock_guard lock(mu);
    took.push_back(e.took);
  }
  std::vector<std::string> take() {
    const std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<Clock::duration> took;

 private:
  void note(std::string e) {
    const std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// Each exchange on its own connection, and what the observer heard of it
// once the connection was gone: requests answered inline and on a worker,
// the server's own answers, refusals, a failed handler and a deadline.
TEST(Server, TellsTheObserverOfConnectionsAndRequests) {
  Recording seen;
  ServerOptions o = test_options();
  o.read_timeout = 300ms;
  o.observer = &seen;
  o.runs_inline = [](const Request& r) { return r.path == "/inline"; };
  TestServer server(o, [](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("handler bug");
    r.route = r.path == "/inline" ? "quick" : "slow";
    if (r.path == "/missing") return error(w, "gone", 404);
    std::this_thread::sleep_for(20ms);
    w.write("ok");
  });
  struct Case {
    const char* name;
    std::string bytes;  // empty: connect, send nothing, wait for the deadline
    std::vector<std::string> events;
  } cases[] = {
      {"inline",
       "GET /inline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"accepted", "begun", "ended quick 200 sent", "closed"}},
      {"worker",
       "GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"accepted", "begun", "ended slow 200 sent", "closed"}},
      {"error answer", "GET /missing HTTP/1.0\r\n\r\n", {"accepted", "begun", "ended slow 404 sent", "closed"}},
      {"the server's own",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"accepted", "begun", "ended  200 sent", "closed"}},
      {"malformed", "GET / HTTP/1.1\r\n\r\n", {"accepted", "refused 400", "closed"}},
      {"bad version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", {"accepted", "refused 505", "closed"}},
      {"failed handler", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", {"accepted", "begun", "ended  0 sent", "closed"}},
      {"idle", "", {"accepted", "deadline idle", "closed"}},
      {"half a head", "GET / HTTP/1.1\r\nHo", {"accepted", "deadline reading", "closed"}},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client client(server.port());
      ASSERT_TRUE(client.connected());
      if (!c.bytes.empty()) {
        ASSERT_TRUE(client.send(c.bytes));
      }
      bool closed = false;
      (void)client.read_to_close(3s, &closed);
      EXPECT_TRUE(closed);
    }
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(5ms);
      const std::lock_guard lock(seen.mu);
      if (!seen.events.empty() && seen.events.back() == "closed") break;
    }
    EXPECT_EQ(seen.take(), c.events);
  }
  (void)::testing::internal::GetCapturedStderr();
  // The worker's answer took its handler's time, measured to the last byte.
  ASSERT_GE(seen.took.size(), 2u);
  EXPECT_GE(seen.took[1], 20ms);
}

}  // namespace
}  // namespace http
