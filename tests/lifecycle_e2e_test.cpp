// The service's life as a supervisor sees it: restarted at once after a
// kill, started on a socket the service manager holds, telling the manager
// its state, and stopped gracefully under load while the next instance
// takes over the same socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::Service;
using Clock = std::chrono::steady_clock;

// A few articles of today and of a past day, so that the pages under load
// do real database work.
void load_fixture() {
  auto db = support::Database::open();
  ASSERT_TRUE(db) << db.error();
  auto r = db->exec(R"sql(
truncate articles;
insert into articles (id, title, content, slug, original_url, source_id, created_at)
select k, 'Naslov ' || k, repeat('Tekst clanka. ', 40), 'naslov-' || k, 'https://arhiv.example.org/' || k,
       1 + k % 3, now() - k * interval '1 minute'
from generate_series(1, 30) as k;
)sql");
  ASSERT_TRUE(r) << r.error();
}

bool exited_zero(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

TEST(Lifecycle, RestartsAtOnceAfterAKill) {
  load_fixture();
  int failed_starts = 0, unanswered = 0;
  std::string first_failure;
  for (int i = 0; i < 200; ++i) {
    auto s = Service::start();
    if (!s) {
      if (failed_starts++ == 0) first_failure = s.error();
      continue;
    }
    auto a = support::get("/");
    if (!a || a->status != 200) ++unanswered;
    (*s)->signal(SIGKILL);
    ASSERT_TRUE((*s)->wait(10s));
  }
  std::printf("restart after SIGKILL: 200 tries, %d failed starts, %d unanswered\n", failed_starts, unanswered);
  EXPECT_EQ(failed_starts, 0) << first_failure;
  EXPECT_EQ(unanswered, 0);
}

// The manager's end of NOTIFY_SOCKET: every datagram, in order, kept.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "no notify socket";
    reader_ = std::thread([this] { read(); });
  }
  ~NotifySocket() {
    done_ = true;
    reader_.join();
    ::close(fd_);
  }
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }

  // How many times `message` has arrived so far.
  int count(const std::string& message) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& m : messages_) n += m == message;
    return n;
  }
  // Waits up to `limit` for `message` to have arrived `times` times.
  bool await(const std::string& message, int times, Clock::duration limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (count(message) >= times) return true;
    }
    return false;
  }

 private:
  void read() {
    char buf[4096];
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      messages_.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::thread reader_;
};

// Clients that each ask for pages one connection at a time until stopped
// (or a bound on time and count), sorting what came back.
class Load {
 public:
  Load(std::uint16_t port, int clients) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, port, i] { run(port, i); });
  }
  ~Load() { stop(); }
  void stop() {
    done_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::atomic<int> answered{0}, refused{0}, failed{0};

 private:
  void run(std::uint16_t port, int i) {
    static const char* kTargets[] = {"/", "/dan/2022-03-14", "/5/naslov-5"};
    const auto end = Clock::now() + 60s;
    for (int n = 0; !done_ && n < 20000 && Clock::now() < end; ++n) {
      std::string target = kTargets[(i + n) % 3];
      auto ex = support::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20s);
      if (!ex) {
        ++refused;
      } else if (ex->closed && !ex->malformed && ex->responses.size() == 1 && ex->responses[0].status == 200) {
        ++answered;
      } else {
        ++failed;
      }
    }
  }
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

TEST(Lifecycle, PassedSocketReadinessWatchdogAndTakeover) {
  load_fixture();
  support::TempDir dir;
  support::Listener socket;
  ASSERT_GE(socket.fd, 0);
  NotifySocket first_manager(dir.path("first"));
  NotifySocket second_manager(dir.path("second"));
  auto start_on = [&](NotifySocket& manager) {
    support::ServiceOptions o;
    o.passed_socket = socket.fd;
    o.env = {manager.env(), "WATCHDOG_USEC=300000", "WATCHDOG_PID="};
    auto s = Service::start(o);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? std::move(*s) : nullptr;
  };

  auto first = start_on(first_manager);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first_manager.await("READY=1", 1, 10s)) << first->stderr_text();
  EXPECT_TRUE(first_manager.await("WATCHDOG=1", 3, 3s)) << "pings every half interval while healthy";
  EXPECT_EQ(first_manager.count("STOPPING=1"), 0);

  Load load(socket.port, 8);
  std::this_thread::sleep_for(1s);
  first->signal(SIGTERM);
  EXPECT_TRUE(first_manager.await("STOPPING=1", 1, 5s));
  auto second = start_on(second_manager);
  ASSERT_TRUE(second);
  auto status = first->wait(30s);
  EXPECT_TRUE(exited_zero(status)) << "wait status " << status.value_or(-1);
  EXPECT_EQ(first->stderr_text(), "");
  ASSERT_TRUE(second_manager.await("READY=1", 1, 10s)) << second->stderr_text();
  std::this_thread::sleep_for(1s);
  load.stop();

  second->signal(SIGTERM);
  EXPECT_TRUE(exited_zero(second->wait(30s)));
  std::printf("takeover under load: %d answered in full, %d refused, %d failed or cut short\n", load.answered.load(),
              load.refused.load(), load.failed.load());
  EXPECT_GT(load.answered, 0);
  EXPECT_EQ(load.refused, 0);
  EXPECT_EQ(load.failed, 0);
}

// Outside a service manager SIGTERM is the same graceful stop; a second
// one ends the process at once, as an unhandled signal would.
TEST(Lifecycle, SecondSignalEndsAtOnce) {
  load_fixture();
  auto s = Service::start();
  ASSERT_TRUE(s) << s.error();
  // A connection that holds its request open keeps the graceful stop going.
  support::Client holding = *support::connect_to_service();
  ASSERT_TRUE(holding.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(200ms);
  (*s)->signal(SIGTERM);
  EXPECT_FALSE((*s)->wait(300ms)) << "stopped before the request in flight was done";
  (*s)->signal(SIGTERM);
  auto status = (*s)->wait(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
}

}  // namespace
