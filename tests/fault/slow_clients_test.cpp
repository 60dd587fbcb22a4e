// Slow clients: connections that trickle a request a byte at a time or send
// nothing must be closed at the read deadline (15 s) without slowing anyone
// else down, and a client that takes nothing of a large answer must be let go
// at the write deadline (15 s after its request head) while the others are
// served as usual.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "tests/fault/fault_support.h"
#include "tests/fault/load.h"

namespace fault {
namespace {

// When a deadline's close may come: a little after it (timer and
// scheduling), never before it. Slow senders meet the read deadline, the
// slow reader the write deadline.
struct CloseWindow {
  std::chrono::milliseconds earliest, latest;
};
constexpr CloseWindow close_window(std::chrono::seconds deadline) { return {deadline - 200ms, deadline + 2s}; }
constexpr CloseWindow kReadClose = close_window(web::kReadTimeout);
constexpr CloseWindow kWriteClose = close_window(web::kWriteTimeout);

// Ordinary traffic beside the slow clients: pages that read the database and
// the router's own answers.
LoadOptions ordinary_traffic(std::chrono::milliseconds duration) {
  LoadOptions o;
  o.connections = 2;
  o.threads = 2;
  o.targets = {"/dan/2022-03-14", "/20/clanak-20", "/nema/ovoga", "/dan/../dan/2022-03-14", "/"};
  o.duration = duration;
  return o;
}

void expect_ordinary(const LoadResult& r) {
  EXPECT_EQ(r.failed(), 0);
  for (const auto& [status, n] : r.statuses) EXPECT_TRUE(status == 200 || status == 404 || status == 301) << status;
  EXPECT_GT(r.requests, 50);
  // The slow clients must not starve ordinary readers: no ordinary request
  // waits anywhere near the deadline the slow ones are held to. How fast the
  // ordinary requests are is the benchmarks' business, not this test's.
  EXPECT_LT(r.percentile_ms(1.0), kSanitizedBuild ? 5000.0 : 1000.0) << r.summary();
  std::printf("slow clients: ordinary traffic beside them: %s\n", r.summary().c_str());
}

std::unique_ptr<Service> start_service() {
  ServiceOptions so;
  so.open_files = 16384;
  auto svc = Service::start(so);
  if (!svc) {
    ADD_FAILURE() << svc.error();
    return nullptr;
  }
  auto warm = get("/dan/2022-03-14");
  if (!warm || warm->status != 200) ADD_FAILURE() << "the day page does not answer 200";
  return std::move(*svc);
}

struct Quantiles {
  double min = 0, median = 0, max = 0;
};

Quantiles quantiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

TEST(SlowClients, TricklingAndSilentConnectionsAreClosedAtTheReadDeadline) {
  ASSERT_GE(raise_open_file_limit(16384), 8192u);
  ASSERT_TRUE(fill_articles("2022-03-13", 3, 18));
  auto web = start_service();
  ASSERT_NE(web, nullptr);
  const ProcessCounts idle = settled_counts(web->pid());

  constexpr int kEach = 2000;
  const std::string request =
      "GET /dan/2022-03-14 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: " + std::string(200, 'a') + "\r\n\r\n";
  struct Slow {
    Client socket;
    bool trickles;
    Clock::time_point connected;
    Clock::time_point closed{};
    std::size_t sent = 0;
    std::size_t received = 0;
  };
  std::vector<Slow> slow;
  slow.reserve(2 * kEach);
  for (int i = 0; i < 2 * kEach; ++i) {
    auto s = support::connect_to_service();
    ASSERT_TRUE(s) << "connection " << i << ": " << s.error();
    slow.push_back(Slow{std::move(*s), i % 2 == 0, Clock::now()});
  }
  const auto last_connected = Clock::now();

  // One thread watches every slow connection for its close and sends the
  // tricklers their next byte every 200 ms.
  std::thread watcher([&] {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < slow.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, slow[i].socket.fd(), &ev);
    }
    std::size_t open = slow.size();
    auto next_byte = Clock::now();
    const auto give_up = last_connected + kReadClose.latest + 3s;
    epoll_event events[512];
    char buf[4096];
    while (open > 0 && Clock::now() < give_up) {
      if (Clock::now() >= next_byte) {
        next_byte += 200ms;
        for (Slow& s : slow) {
          if (!s.trickles || s.closed != Clock::time_point{} || s.sent >= request.size()) continue;
          if (::send(s.socket.fd(), request.data() + s.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++s.sent;
        }
      }
      int n = ::epoll_wait(ep, events, 512, 20);
      for (int k = 0; k < n; ++k) {
        Slow& s = slow[events[k].data.u64];
        if (s.closed != Clock::time_point{}) continue;
        ssize_t got = ::recv(s.socket.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          s.received += static_cast<std::size_t>(got);
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        s.closed = Clock::now();
        ::epoll_ctl(ep, EPOLL_CTL_DEL, s.socket.fd(), nullptr);
        --open;
      }
    }
    ::close(ep);
  });

  // Meanwhile, while all of them are still open, ordinary clients are served
  // as if they were alone.
  std::this_thread::sleep_for(1s);
  const int held = counts_of(web->pid()).fds - idle.fds;
  LoadResult ordinary = run_load(ordinary_traffic(10s));
  watcher.join();

  std::vector<double> trickled, silent;
  int never_closed = 0;
  for (const Slow& s : slow) {
    if (s.closed == Clock::time_point{}) {
      ++never_closed;
      continue;
    }
    (s.trickles ? trickled : silent).push_back(seconds(s.closed - s.connected));
  }
  auto t = quantiles(trickled), q = quantiles(silent);
  std::printf("slow clients: %d trickling and %d silent connections (%d held by the service after 1 s)\n", kEach, kEach,
              held);
  std::printf("slow clients: ordinary traffic meanwhile: %s\n", ordinary.summary().c_str());
  std::printf(
      "slow clients: closed after (min/median/max s): trickling %.2f/%.2f/%.2f, silent %.2f/%.2f/%.2f; "
      "never closed: %d\n",
      t.min, t.median, t.max, q.min, q.median, q.max, never_closed);

  EXPECT_GE(held, 2 * kEach - 10) << "the service did not take the slow connections";
  expect_ordinary(ordinary);
  EXPECT_EQ(never_closed, 0);
  for (const Slow& s : slow) {
    if (s.closed == Clock::time_point{}) continue;
    auto open_for = s.closed - s.connected;
    if (open_for < kReadClose.earliest || open_for > kReadClose.latest) {
      ADD_FAILURE() << (s.trickles ? "a trickling" : "a silent") << " connection closed after " << seconds(open_for)
                    << " s";
      break;
    }
  }

  slow.clear();
  EXPECT_TRUE(eventually([&] { return counts_of(web->pid()).fds == idle.fds; }, 5s))
      << "descriptors idle " << idle.fds << ", now " << counts_of(web->pid()).fds;
  EXPECT_EQ(counts_of(web->pid()).threads, idle.threads);
  EXPECT_TRUE(web->alive());
}

TEST(SlowClients, AReaderThatTakesNothingIsClosedAtTheWriteDeadline) {
  ASSERT_TRUE(fill_articles("2022-03-13", 3, 18));
  // An answer far larger than the socket buffers on both sides can hold.
  {
    auto db = support::Database::open();
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(
        db->exec("insert into articles values (1000, 'Velik', repeat(E'Velik sadrzaj.\\n', 900000), "
                 "'velik', 'https://www.klix.ba/velik', 1, '2022-03-15 06:00:00+00')"));
  }
  auto web = start_service();
  ASSERT_NE(web, nullptr);
  const ProcessCounts idle = settled_counts(web->pid());

  // A small receive buffer set before connecting keeps the window small, so
  // almost all of the page waits on the service's side.
  auto s = support::connect_to_service(4096);
  ASSERT_TRUE(s) << s.error();
  const std::uint16_t port = s->local_port();
  ASSERT_TRUE(s->send("GET /1000/velik HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"));
  const auto sent = Clock::now();
  ASSERT_TRUE(eventually([&] { return support::holds_connection_from(web->pid(), support::kServicePort, port); }, 2s));

  std::this_thread::sleep_for(1s);
  LoadResult ordinary = run_load(ordinary_traffic(10s));

  Clock::time_point released{};
  eventually(
      [&] {
        if (support::holds_connection_from(web->pid(), support::kServicePort, port)) return false;
        released = Clock::now();
        return true;
      },
      kWriteClose.latest + 3s - (Clock::now() - sent));
  std::printf("slow reader: ordinary traffic meanwhile: %s\n", ordinary.summary().c_str());
  ASSERT_NE(released, Clock::time_point{})
      << "the service still holds the connection " << seconds(Clock::now() - sent) << " s after the request";
  std::printf("slow reader: the service let go of the connection %.2f s after the request\n", seconds(released - sent));
  expect_ordinary(ordinary);
  EXPECT_GE(released - sent, kWriteClose.earliest);
  EXPECT_LE(released - sent, kWriteClose.latest);

  // The page never arrived whole: the close was the deadline's doing.
  int one = 1 << 20;
  ::setsockopt(s->fd(), SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
  bool closed = false;
  const std::string rest = s->read_to_close(30s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(rest.size(), 900000u * 15u);
  EXPECT_EQ(rest.find("</html>"), std::string::npos);

  EXPECT_TRUE(eventually([&] { return counts_of(web->pid()).fds == idle.fds; }, 5s))
      << "descriptors idle " << idle.fds << ", now " << counts_of(web->pid()).fds;
  EXPECT_TRUE(web->alive());
}

}  // namespace
}  // namespace fault
