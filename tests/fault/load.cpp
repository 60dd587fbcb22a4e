#include "tests/fault/load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace fault {

long LoadResult::failed() const {
  long n = 0;
  for (const auto& [_, c] : failures) n += c;
  return n;
}

long LoadResult::non200() const {
  long n = 0;
  for (const auto& [s, c] : statuses) {
    if (s != 200) n += c;
  }
  return n;
}

double LoadResult::percentile_ms(double q) const {
  if (latency_us.empty()) return 0;
  std::vector<std::uint32_t> v = latency_us;
  std::size_t k = static_cast<std::size_t>(std::llround(q * static_cast<double>(v.size() - 1)));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

std::string LoadResult::summary() const {
  char line[256];
  std::snprintf(line, sizeof line, "%ld answers in %.1f s = %.0f req/s; latency p50 %.1f ms, p99 %.1f ms, max %.1f ms;",
                requests, seconds, per_second(), percentile_ms(0.50), percentile_ms(0.99), percentile_ms(1.0));
  std::string s = line;
  s += " statuses";
  for (const auto& [st, c] : statuses) {
    s += ' ';
    s += std::to_string(st);
    s += 'x';
    s += std::to_string(c);
  }
  if (!failures.empty()) {
    s += "; no answer:";
    for (const auto& [why, c] : failures) {
      s += ' ';
      s += why;
      s += 'x';
      s += std::to_string(c);
    }
  }
  return s;
}

namespace {

struct Conn {
  enum class St { Closed, Connecting, Writing, Reading, Finished };
  int fd = -1;
  St st = St::Closed;
  std::string out;
  std::size_t sent = 0;
  ResponseParser parser{256};
  Clock::time_point started{};
  Clock::time_point retry_at{};
  std::size_t next_target = 0;
  std::size_t target = 0;
};

// Shared by all workers. The options and end time stay fixed during a run, begun is atomic, and
// stop may be null.
struct Shared {
  const LoadOptions& o;
  const std::atomic<bool>* stop;
  Clock::time_point end;
  std::atomic<long> begun{0};
};

class Worker {
 public:
  Worker(Shared& shared, int connections, int first) : s_(shared), conns_(static_cast<std::size_t>(connections)) {
    // Each connection starts at its own place in the target list, so they do not all ask for the
    // same one first.
    for (std::size_t i = 0; i < conns_.size(); ++i) conns_[i].next_target = static_cast<std::size_t>(first) + i;
  }

  LoadResult run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < conns_.size(); ++i) open(i);
    const auto give_up = s_.end + s_.o.request_timeout + 1s;
    epoll_event events[256];
    for (;;) {
      auto now = Clock::now();
      bool any = false;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.st == Conn::St::Finished) continue;
        any = true;
        if (c.st == Conn::St::Closed) {
          if (now >= c.retry_at) open(i);
        } else if (now - c.started > s_.o.request_timeout || now > give_up) {
          fail(i, "timeout");
        }
      }
      if (!any) break;
      int n = ::epoll_wait(ep_, events, 256, 10);
      for (int k = 0; k < n; ++k) {
        std::size_t i = events[k].data.u64;
        if (events[k].events & (EPOLLOUT | EPOLLERR)) writable(i);
        if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable(i);
      }
    }
    ::close(ep_);
    return std::move(result_);
  }

 private:
  bool may_begin() const { return !(s_.stop && s_.stop->load()) && Clock::now() < s_.end; }

  void finish(std::size_t i) {
    Conn& c = conns_[i];
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.st = Conn::St::Finished;
  }

  void open(std::size_t i) {
    Conn& c = conns_[i];
    if (!may_begin()) return finish(i);
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return fail(i, std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(support::kServicePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.started = Clock::now();
    c.st = Conn::St::Connecting;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      fail(i, std::string("connect: ") + std::strerror(errno));
    }
  }

  void interest(std::size_t i, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, conns_[i].fd, &ev);
  }

  void begin(std::size_t i) {
    Conn& c = conns_[i];
    if (!may_begin() || s_.begun.fetch_add(1) >= s_.o.max_requests) return finish(i);
    c.target = c.next_target++ % s_.o.targets.size();
    c.out = "GET " + s_.o.targets[c.target] + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    c.sent = 0;
    c.parser.reset();
    c.started = Clock::now();
    c.st = Conn::St::Writing;
    interest(i, EPOLLOUT);
    writable(i);
  }

  void writable(std::size_t i) {
    Conn& c = conns_[i];
    if (c.st == Conn::St::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(i, std::string("connect: ") + std::strerror(err));
      return begin(i);
    }
    if (c.st != Conn::St::Writing) return;
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      return fail(i, "send failed");
    }
    c.st = Conn::St::Reading;
    interest(i, EPOLLIN | EPOLLRDHUP);
  }

  void readable(std::size_t i) {
    Conn& c = conns_[i];
    if (c.st != Conn::St::Reading) {
      if (c.st == Conn::St::Writing || c.st == Conn::St::Connecting) {
        // An answer before the request was sent means the service gave up
        // on the connection; the read below finds out.
      } else {
        return;
      }
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        if (c.parser.state() == ResponseParser::State::Failed) return fail(i, "malformed answer");
        if (c.parser.state() == ResponseParser::State::Done) return answered(i);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n == 0 && c.st == Conn::St::Reading) {
        c.parser.eof();
        if (c.parser.state() == ResponseParser::State::Done) return answered(i);
      }
      return fail(i, n == 0 ? "closed" : std::string("recv: ") + std::strerror(errno));
    }
  }

  void answered(std::size_t i) {
    Conn& c = conns_[i];
    auto now = Clock::now();
    Response& r = c.parser.response();
    ++result_.requests;
    ++result_.statuses[r.status];
    if (r.status != 200 && result_.bodies.size() < 32) ++result_.bodies[r.body.substr(0, 200)];
    result_.latency_us.push_back(
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c.started).count()));
    if (s_.o.record_each) result_.samples.push_back({c.started, now, r.status, c.target});
    bool close = r.header("Connection") == "close";
    if (close) {
      ::close(c.fd);
      c.fd = -1;
      c.st = Conn::St::Closed;
      c.retry_at = now;
      return;
    }
    begin(i);
  }

  void fail(std::size_t i, const std::string& why) {
    Conn& c = conns_[i];
    auto now = Clock::now();
    if (c.st == Conn::St::Writing || c.st == Conn::St::Reading || c.st == Conn::St::Connecting) {
      ++result_.failures[why];
      if (s_.o.record_each) result_.samples.push_back({c.started, now, 0, c.target});
    }
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.st = Conn::St::Closed;
    c.retry_at = now + 20ms;  // a refused or failing service is not hammered
  }

  Shared& s_;
  std::vector<Conn> conns_;
  int ep_ = -1;
  LoadResult result_;
};

}  // namespace

LoadResult run_load(const LoadOptions& o, const std::atomic<bool>* stop) {
  raise_open_file_limit(static_cast<rlim_t>(o.connections) + 256);
  auto start = Clock::now();
  Shared shared{o, stop, start + o.duration};
  const int threads = std::max(1, std::min(o.threads, o.connections));
  std::vector<LoadResult> parts(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  int given = 0;
  for (int t = 0; t < threads; ++t) {
    int n = o.connections / threads + (t < o.connections % threads ? 1 : 0);
    pool.emplace_back([&shared, &parts, t, n, given] {
      Worker w(shared, n, given);
      parts[static_cast<std::size_t>(t)] = w.run();
    });
    given += n;
  }
  for (auto& th : pool) th.join();
  LoadResult all;
  all.seconds = seconds(std::min(Clock::now(), shared.end) - start);
  for (LoadResult& p : parts) {
    all.requests += p.requests;
    for (const auto& [k, v] : p.statuses) all.statuses[k] += v;
    for (const auto& [k, v] : p.failures) all.failures[k] += v;
    for (const auto& [k, v] : p.bodies) all.bodies[k] += v;
    all.latency_us.insert(all.latency_us.end(), p.latency_us.begin(), p.latency_us.end());
    all.samples.insert(all.samples.end(), p.samples.begin(), p.samples.end());
  }
  std::sort(all.samples.begin(), all.samples.end(),
            [](const RequestSample& a, const RequestSample& b) { return a.sent < b.sent; });
  return all;
}

}  // namespace fault
