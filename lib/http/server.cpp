#include "lib/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/http/connection.h"
#include "lib/http/diag.h"
#include "lib/http/prefork.h"
#include "lib/http/worker_pool.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::chrono::milliseconds accept_backoff(std::chrono::milliseconds previous) noexcept {
  using std::chrono::milliseconds;
  if (previous <= milliseconds::zero()) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

namespace {

// Failures of accept() that say nothing about the listening socket itself:
// resources run out for a moment, or the connection died in the backlog.
bool temporary_accept_error(const error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

// System error texts read in lower case inside a longer message.
std::string error_text(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

std::string format_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void configure_accepted(tcp::socket& s, std::chrono::seconds keepalive) {
  // Options on a fresh socket do not fail in practice; a connection without
  // them still works, so failures are not fatal.
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = static_cast<int>(std::max<long long>(1, keepalive.count()));
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  s.non_blocking(true, ignored);
}

// An exception escaping a completion handler (allocation failure, say)
// costs that connection, not the server.
void run_loop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      diag("http: event loop: %s", e.what());
    }
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) {
    shared.options = std::move(o);
    shared.limits.max_header_bytes = shared.options.max_header_bytes;
    shared.limits.max_body_bytes = shared.options.max_body_bytes;
    unsigned n = std::max(1u, shared.options.network_threads);
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      // Asio creates a loop's reactor (epoll, eventfd, timerfd) on first
      // use. Doing it now keeps that from failing later, when descriptors
      // may have run out.
      tcp::socket socket(*loops.back());
      asio::steady_timer timer(*loops.back());
    }
    set_address_text(shared.options.port);
  }

  // "127.0.0.1:8080", "[::1]:8080": how errors name the listening address.
  void set_address_text(std::uint16_t p) {
    const std::string& a = shared.options.address;
    address_text = (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(p);
  }

  std::expected<void, std::string> run(unsigned workers);
  void notify_fork(asio::execution_context::fork_event event) {
    for (auto& l : loops) l->notify_fork(event);
  }
  void accept_next();
  void on_accept(const error_code& ec, tcp::socket socket, asio::io_context& loop);
  void stop_loops();

  ConnectionShared shared;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry_timer;
  std::unique_ptr<WorkerPool> pool;
  std::string address_text;
  std::atomic<std::uint16_t> port{0};
  std::size_t next_loop = 0;
  std::chrono::milliseconds backoff{0};
  std::string fatal;  // written on the accepting thread only
  // " in serving process <pid>" when several processes serve, so that each
  // one's run of retries can be told apart; else empty.
  std::string process_label;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool serving = false;
  bool served = false;
};

void Server::Impl::stop_loops() {
  for (auto& l : loops) l->stop();
}

void Server::Impl::accept_next() {
  asio::io_context& loop = *loops[next_loop++ % loops.size()];
  acceptor->async_accept(
      loop, [this, &loop](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket), loop); });
}

void Server::Impl::on_accept(const error_code& ec, tcp::socket socket, asio::io_context& loop) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    if (temporary_accept_error(ec)) {
      backoff = accept_backoff(backoff);
      diag("http: Accept error%s: accept tcp %s: %s; retrying in %s", process_label.c_str(), address_text.c_str(),
           error_text(ec).c_str(), format_duration(backoff).c_str());
      retry_timer->expires_after(backoff);
      retry_timer->async_wait([this](const error_code& e) {
        if (!e) accept_next();
      });
      return;
    }
    fatal = "accept tcp " + address_text + ": " + error_text(ec);
    stop_loops();
    return;
  }
  backoff = std::chrono::milliseconds(0);
  configure_accepted(socket, shared.options.keepalive_period);
  auto conn = std::make_shared<Connection>(shared, std::move(socket));
  asio::post(loop, [conn] { conn->start(); });
  accept_next();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  stop();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return !impl_->serving; });
}

std::expected<void, std::string> Server::listen() {
  Impl& s = *impl_;
  if (s.acceptor) return {};
  auto failed = [&](const char* step, const error_code& ec) {
    s.acceptor.reset();
    return std::unexpected("listen tcp " + s.address_text + ": " + step + ": " + error_text(ec));
  };
  error_code ec;
  auto addr = asio::ip::make_address(s.shared.options.address, ec);
  if (ec) return std::unexpected("listen tcp " + s.address_text + ": invalid address");
  tcp::endpoint endpoint(addr, s.shared.options.port);
  s.acceptor.emplace(*s.loops[0]);
  s.acceptor->open(endpoint.protocol(), ec);
  if (ec) return failed("socket", ec);
  // A restarted server must be able to bind while connections of the
  // previous process are still closing.
  s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed("setsockopt", ec);
  s.acceptor->bind(endpoint, ec);
  if (ec) return failed("bind", ec);
  s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  auto local = s.acceptor->local_endpoint(ec);
  if (!ec) {
    s.port = local.port();
    s.set_address_text(local.port());  // the real port when 0 asked for any
  }
  return {};
}

std::uint16_t Server::port() const noexcept { return impl_->port.load(); }

void Server::stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  if (impl_->serving) impl_->stop_loops();
}

std::expected<void, std::string> Server::serve(Handler handler) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.served) return std::unexpected(std::string("http: serve called twice"));
    s.served = true;
    if (s.stopped) return {};
    s.serving = true;
  }
  auto done = [&s] {
    std::lock_guard lock(s.mu);
    s.serving = false;
    s.cv.notify_all();
  };
  if (auto r = listen(); !r) {
    done();
    return r;
  }
  s.shared.handler = std::move(handler);
  const unsigned processes = std::max(1u, s.shared.options.processes);
  const unsigned workers = std::max(1u, s.shared.options.worker_threads / processes);
  std::expected<void, std::string> result;
  if (processes == 1) {
    result = s.run(workers);
  } else {
    ForkHooks hooks;
    hooks.before = [&s] { s.notify_fork(asio::execution_context::fork_prepare); };
    hooks.in_parent = [&s] { s.notify_fork(asio::execution_context::fork_parent); };
    hooks.in_child = [&s] {
      s.notify_fork(asio::execution_context::fork_child);
      s.process_label = " in serving process " + std::to_string(::getpid());
    };
    result = serve_in_processes(
        processes, [&s, workers] { return s.run(workers); }, hooks);
    error_code ignored;
    s.acceptor->close(ignored);
    s.acceptor.reset();
  }
  done();
  return result;
}

// Serves in this process until the loops stop.
std::expected<void, std::string> Server::Impl::run(unsigned workers) {
  Impl& s = *this;
  s.pool = std::make_unique<WorkerPool>(workers);
  s.shared.pool = s.pool.get();
  s.retry_timer.emplace(*s.loops[0]);

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  guards.reserve(s.loops.size());
  for (auto& l : s.loops) guards.push_back(asio::make_work_guard(*l));
  asio::post(*s.loops[0], [&s] { s.accept_next(); });
  {
    // stop() may have come between the checks above and now.
    std::lock_guard lock(s.mu);
    if (s.stopped) s.stop_loops();
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s.loops.size(); ++i) {
    threads.emplace_back([&s, i] { run_loop(*s.loops[i]); });
  }
  run_loop(*s.loops[0]);

  // Teardown: loops stopped, then workers (running handlers finish, queued
  // ones are dropped), then the loops with every connection they still own.
  s.stop_loops();
  for (auto& t : threads) t.join();
  guards.clear();
  s.pool->shutdown();
  error_code ignored;
  s.acceptor->close(ignored);
  s.retry_timer.reset();
  s.acceptor.reset();
  {
    // stop() on another thread may still be stopping the loops one by one.
    std::lock_guard lock(s.mu);
    s.loops.clear();
  }
  std::string fatal = std::move(s.fatal);
  if (!fatal.empty()) return std::unexpected(std::move(fatal));
  return {};
}

}  // namespace http
