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
#include "lib/http/worker_pool.h"

namespace http {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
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

void configure_accepted(Tcp::socket& s, std::chrono::seconds keepalive) {
  // Options on a fresh socket do not fail in practice; a connection without
  // them still works, so failures are not fatal.
  error_code ignored;
  s.set_option(Tcp::no_delay(true), ignored);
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
    shared.on_last_closed = [this] { asio::post(*loops[0], [this] { finish_if_drained(); }); };
    unsigned n = std::max(1u, shared.options.network_threads);
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      sets.push_back(std::make_unique<ConnectionSet>());
      // Asio creates a loop's reactor (epoll, eventfd, timerfd) on first
      // use. Doing it now keeps that from failing later, when descriptors
      // may have run out.
      Tcp::socket socket(*loops.back());
      asio::steady_timer timer(*loops.back());
    }
    set_address_text(shared.options.port);
  }
  ~Impl() {
    if (shared.options.listen_fd >= 0 && !acceptor) ::close(shared.options.listen_fd);
  }

  // "127.0.0.1:8080", "[::1]:8080": how errors name the listening address.
  void set_address_text(std::uint16_t p) {
    const std::string& a = shared.options.address;
    address_text = (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(p);
  }

  std::expected<void, std::string> bind_and_listen();
  std::expected<void, std::string> adopt_listener();
  std::expected<void, std::string> run(unsigned workers);
  void accept_next();
  void on_accept(const error_code& ec, Tcp::socket socket, std::size_t index);
  void stop_loops();
  void begin_drain();
  void finish_if_drained();

  ConnectionShared shared;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<ConnectionSet>> sets;  // one per loop
  std::optional<Tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry_timer;
  std::optional<asio::steady_timer> drain_timer;
  std::unique_ptr<WorkerPool> pool;
  std::string address_text;
  std::atomic<std::uint16_t> port{0};
  std::size_t next_loop = 0;
  std::chrono::milliseconds backoff{0};
  std::string fatal;      // written on the accepting thread only
  bool accepting = true;  // on the accepting thread only

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool shutting_down = false;
  bool serving = false;   // the loops run
  bool in_serve = false;  // serve() has not returned
  bool served = false;
};

void Server::Impl::stop_loops() {
  for (auto& l : loops) l->stop();
}

void Server::Impl::accept_next() {
  if (!accepting) return;
  std::size_t index = next_loop++ % loops.size();
  acceptor->async_accept(*loops[index], [this, index](const error_code& ec, Tcp::socket socket) {
    on_accept(ec, std::move(socket), index);
  });
}

void Server::Impl::on_accept(const error_code& ec, Tcp::socket socket, std::size_t index) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    if (!accepting) return;
    if (temporary_accept_error(ec)) {
      backoff = accept_backoff(backoff);
      diag("http: Accept error: accept tcp %s: %s; retrying in %s", address_text.c_str(), error_text(ec).c_str(),
           format_duration(backoff).c_str());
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
  shared.open.fetch_add(1, std::memory_order_acq_rel);
  if (shared.options.observer) shared.options.observer->accepted();
  auto conn = std::make_shared<Connection>(shared, *sets[index], std::move(socket));
  asio::post(*loops[index], [conn] { conn->start(); });
  accept_next();
}

// On the accepting thread: no connection is accepted from now on (those
// still in the listening socket's queue stay there, for the next process
// when the socket is shared), every loop drains its connections, and the
// loops stop once the last one is gone or the last answer's deadline and
// its linger are over.
void Server::Impl::begin_drain() {
  if (!accepting) return;
  accepting = false;
  error_code ignored;
  acceptor->close(ignored);
  retry_timer->cancel();
  for (std::size_t i = 0; i < loops.size(); ++i) {
    asio::post(*loops[i], [this, i] { sets[i]->drain(); });
  }
  drain_timer->expires_after(shared.options.write_timeout + std::chrono::seconds(2));
  drain_timer->async_wait([this](const error_code& e) {
    if (!e) stop_loops();
  });
  finish_if_drained();
}

void Server::Impl::finish_if_drained() {
  if (!accepting && shared.open.load(std::memory_order_acquire) == 0) stop_loops();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  stop();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return !impl_->in_serve; });
}

namespace {
// The first option a server cannot do without that was left at zero.
const char* unset_option(const ServerOptions& o) {
  if (o.read_timeout <= std::chrono::milliseconds::zero()) return "read_timeout";
  if (o.write_timeout <= std::chrono::milliseconds::zero()) return "write_timeout";
  if (o.keepalive_period <= std::chrono::seconds::zero()) return "keepalive_period";
  if (o.network_threads == 0) return "network_threads";
  if (o.worker_threads == 0) return "worker_threads";
  if (o.max_header_bytes == 0) return "max_header_bytes";
  if (o.max_body_bytes == 0) return "max_body_bytes";
  return nullptr;
}
}  // namespace

std::expected<void, std::string> Server::listen() {
  Impl& s = *impl_;
  if (s.acceptor) return {};
  if (const char* unset = unset_option(s.shared.options)) {
    return std::unexpected(std::string("server options: ") + unset + " is not set");
  }
  return s.shared.options.listen_fd >= 0 ? s.adopt_listener() : s.bind_and_listen();
}

std::expected<void, std::string> Server::Impl::bind_and_listen() {
  Impl& s = *this;
  auto failed = [&](const char* step, const error_code& ec) {
    s.acceptor.reset();
    return std::unexpected("listen tcp " + s.address_text + ": " + step + ": " + error_text(ec));
  };
  error_code ec;
  auto addr = asio::ip::make_address(s.shared.options.address, ec);
  if (ec) return std::unexpected("listen tcp " + s.address_text + ": invalid address");
  Tcp::endpoint endpoint(addr, s.shared.options.port);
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

// The socket handed over must be a listening TCP socket; its own address
// names it in errors from now on.
std::expected<void, std::string> Server::Impl::adopt_listener() {
  Impl& s = *this;
  const int fd = s.shared.options.listen_fd;
  auto refused = [&](const std::string& why) {
    return std::unexpected("listen on descriptor " + std::to_string(fd) + ": " + why);
  };
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return refused(error_text(error_code(errno, asio::error::get_system_category())));
  }
  len = sizeof listening;
  if (type != SOCK_STREAM || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
    return refused("not a listening stream socket");
  }
  sockaddr_storage addr{};
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)) {
    return refused("not a TCP socket");
  }
  error_code ec;
  s.acceptor.emplace(*s.loops[0]);
  s.acceptor->assign(addr.ss_family == AF_INET ? Tcp::v4() : Tcp::v6(), fd, ec);
  if (ec) {
    s.acceptor.reset();
    return refused(error_text(ec));
  }
  auto local = s.acceptor->local_endpoint(ec);
  if (!ec) {
    s.shared.options.address = local.address().to_string();
    s.port = local.port();
    s.set_address_text(local.port());
  }
  return {};
}

std::uint16_t Server::port() const noexcept { return impl_->port.load(); }

void Server::stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  if (impl_->serving) impl_->stop_loops();
}

void Server::shutdown() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.shutting_down || s.stopped) return;
  s.shutting_down = true;
  if (!s.serving || s.loops.empty()) return;  // serve() sees the flag
  s.shared.closing.store(true, std::memory_order_release);
  asio::post(*s.loops[0], [&s] { s.begin_drain(); });
}

Health Server::health(std::chrono::milliseconds wait) {
  Impl& s = *impl_;
  struct Probe {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  auto probe = std::make_shared<Probe>();
  Health h;
  {
    std::lock_guard lock(s.mu);
    if (!s.serving || s.loops.empty() || !s.pool) return h;
    h.workers_stalled = s.pool->stalled();
    probe->left = s.loops.size();
    for (auto& l : s.loops) {
      asio::post(*l, [probe] {
        std::lock_guard pl(probe->mu);
        if (--probe->left == 0) probe->cv.notify_all();
      });
    }
  }
  std::unique_lock pl(probe->mu);
  h.loops_turn = probe->cv.wait_for(pl, wait, [&] { return probe->left == 0; });
  return h;
}

std::expected<void, std::string> Server::serve(Handler handler) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.served) return std::unexpected(std::string("http: serve called twice"));
    s.served = true;
    if (s.stopped || s.shutting_down) return {};
    s.in_serve = true;
  }
  auto result = listen();
  if (result) {
    s.shared.handler = std::move(handler);
    result = s.run(std::max(1u, s.shared.options.worker_threads));
  }
  std::lock_guard lock(s.mu);
  s.in_serve = false;
  s.cv.notify_all();
  return result;
}

// Serves in this process until the loops stop.
std::expected<void, std::string> Server::Impl::run(unsigned workers) {
  Impl& s = *this;
  s.retry_timer.emplace(*s.loops[0]);
  s.drain_timer.emplace(*s.loops[0]);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  guards.reserve(s.loops.size());
  for (auto& l : s.loops) guards.push_back(asio::make_work_guard(*l));
  asio::post(*s.loops[0], [&s] {
    s.accept_next();
    if (s.shared.options.on_serving) s.shared.options.on_serving();
  });
  {
    // stop() or shutdown() may have come between the checks in serve()
    // and now.
    std::lock_guard lock(s.mu);
    s.pool = std::make_unique<WorkerPool>(workers);
    s.shared.pool = s.pool.get();
    s.serving = true;
    if (s.stopped) s.stop_loops();
    if (s.shutting_down) {
      s.shared.closing.store(true, std::memory_order_release);
      asio::post(*s.loops[0], [&s] { s.begin_drain(); });
    }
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
  s.drain_timer.reset();
  s.acceptor.reset();
  {
    // stop() on another thread may still be stopping the loops one by one.
    std::lock_guard lock(s.mu);
    s.loops.clear();
    s.serving = false;
  }
  std::string fatal = std::move(s.fatal);
  if (!fatal.empty()) return std::unexpected(std::move(fatal));
  return {};
}

}  // namespace http
