// The HTTP/1.1 (and 1.0) server: listens on one TCP address, reads requests
// strictly, runs the handler and writes its answer under read and write
// deadlines. Each answer is in its request's version.
//
// Threads. A few network threads each run an event loop over their share of
// the connections. A connection waiting for its next request holds no
// thread, no parser and no buffer: only its socket and a timer. A request
// that has been read completely goes to a bounded pool of worker threads,
// where the handler runs as ordinary blocking code (it may wait on the
// database); the worker owns the socket while the handler runs and sends
// the answer as it is produced, as far as the client takes it at once. The
// rest waits in memory the connection owns, counted against the request's
// lease on `memory`, and the event loop sends it once the handler is done:
// a slow reader holds no worker (and no database session). Only when the
// lease has no room does the worker wait, sending meanwhile, never past
// the write deadline. When every worker is busy, further requests queue;
// no threads are added.
//
// Cheap answers. A worker hand-off costs two thread switches, which is most
// of the cost of an answer such as a 404 or a redirect. `runs_inline`, when
// set, is asked on the network thread for every request; when it returns
// true the handler runs right there and its answer is built in memory, then
// sent without blocking. It must therefore only approve handlers that
// neither block nor produce large answers.
//
// Deadlines. The read deadline runs from the moment the server starts
// waiting for a request (so the idle wait between keep-alive requests
// counts) and covers the head and the body; the write deadline runs from the
// end of the head and covers the handler and the answer. A connection past
// its deadline is closed.
//
// Stopping. shutdown() stops the server gracefully: it stops accepting at
// once, closes connections that wait between requests, lets every request
// that has arrived finish (answered with "Connection: close"), and serve()
// returns success once no connection is left, or after the write deadline
// and a moment more at the latest. stop() drops everything at once.
//
// Watching. health() tells whether the event loops still turn and for how
// long the workers have had work without finishing any of it, for a
// watchdog outside the server.
//
// Thread-safety: listen() and serve() are called from one thread; stop(),
// shutdown(), health() and port() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lib/http/handler.h"
#include "lib/http/observer.h"

namespace http {

// What a service sets from its own settings has no default here, so that no
// default can disagree with them: a server whose deadlines, keep-alive
// period, thread counts or size limits are left at zero does not listen
// ("server options: read_timeout is not set").
struct ServerOptions {
  std::string address;     // an IPv4 or IPv6 literal
  std::uint16_t port = 0;  // 0 picks a free port (see Server::port)
  std::chrono::milliseconds read_timeout{};
  std::chrono::milliseconds write_timeout{};
  // TCP keep-alive probes on accepted connections: first after this much
  // idleness, then at this interval.
  std::chrono::seconds keepalive_period{};
  unsigned network_threads = 0;
  // No more than this many handlers run at once.
  unsigned worker_threads = 0;
  // A socket that is already bound and listening (one handed over by the
  // service manager, say) to serve on instead of binding `address` and
  // `port`; -1 for none. The server owns it from construction on.
  int listen_fd = -1;
  std::size_t max_header_bytes = 0;
  // Request bodies up to this size are read into Request::body; a larger
  // one is left unread and the connection closes after the answer.
  std::size_t max_body_bytes = 0;
  // See "Cheap answers" above. Empty: every handler runs on a worker.
  std::function<bool(const Request&)> runs_inline;
  // The ceiling for what requests hold: each request that runs on a worker
  // gets a lease on it (Request::memory), which also counts the part of
  // its answer that waits to be sent. Null: no ceiling. Must outlive the
  // server.
  budget::Budget* memory = nullptr;
  // Called once, on a network thread, when the server has begun to accept.
  std::function<void()> on_serving;
  // Told of connections and requests (observer.h). Null: nobody, at the
  // cost of one test per event. Must outlive the server.
  Observer* observer = nullptr;
};

// What Server::health() found.
struct Health {
  // Every event loop ran a task posted to it within the time allowed.
  bool loops_turn = false;
  // How long the workers have had tasks queued or running without one of
  // them finishing; zero when they have none or one just finished.
  std::chrono::steady_clock::duration workers_stalled{};
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // stops serving and waits for every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds (with SO_REUSEADDR) and listens, or takes over `listen_fd`. The
  // error text names the address, e.g.
  // "listen tcp 127.0.0.1:8080: bind: address already in use", or the
  // first option left unset.
  std::expected<void, std::string> listen();

  // Serves until a listen or accept failure that is not temporary (returned,
  // naming the address) or until stop() (returns success). Listens first
  // if listen() was not called. Temporary accept failures (out of file
  // descriptors, memory or buffers, aborted connections) are retried after
  // 5 ms, doubling to 1 s, with one dated line on stderr each.
  std::expected<void, std::string> serve(Handler handler);

  // The bound port once listening, else 0.
  std::uint16_t port() const noexcept;

  // Makes serve() return at once; connections are dropped, running
  // handlers are waited for.
  void stop();

  // The graceful stop described above; serve() returns success when it is
  // done. Idempotent; a stop() after it cuts it short.
  void shutdown();

  // Posts a probe to every event loop and waits up to `wait` for all of
  // them to run it. Not while serve() has not started or has returned
  // (loops_turn is false then).
  Health health(std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The wait before the next accept after `previous` (zero after a success):
// 5 ms, then doubling, at most 1 s.
std::chrono::milliseconds accept_backoff(std::chrono::milliseconds previous) noexcept;

}  // namespace http
