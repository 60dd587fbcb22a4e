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
// the answer as it is produced, waiting for the client to take it (so the
// memory of a request does not grow with the size of its answer) but never
// past the write deadline. When every worker is busy, further requests
// queue; no threads are added.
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
// Processes. With `processes` above 1, serve() binds the socket, then forks
// that many serving processes (lib/http/prefork.h), each with its own
// network threads and its share of the workers, all accepting on the one
// socket; the calling process only watches them, and serving ends when any
// of them ends. Whatever the handler needs must be ready before serve(),
// and the caller must have started no threads: the serving processes are
// copies of it.
//
// Thread-safety: listen() and serve() are called from one thread; stop()
// and port() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lib/http/handler.h"

namespace http {

struct ServerOptions {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal
  std::uint16_t port = 8080;          // 0 picks a free port (see Server::port)
  std::chrono::milliseconds read_timeout{15000};
  std::chrono::milliseconds write_timeout{15000};
  // TCP keep-alive probes on accepted connections: first after this much
  // idleness, then at this interval.
  std::chrono::seconds keepalive_period{15};
  unsigned network_threads = 2;  // per process
  // Across all processes: each gets an equal share (at least one), so no
  // more than this many handlers run at once in the whole service.
  unsigned worker_threads = 16;
  unsigned processes = 1;
  std::size_t max_header_bytes = 1 << 20;
  // Request bodies up to this size are read into Request::body; a larger
  // one is left unread and the connection closes after the answer.
  std::size_t max_body_bytes = 256 << 10;
  // See "Cheap answers" above. Empty: every handler runs on a worker.
  std::function<bool(const Request&)> runs_inline;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // stops serving and waits for every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds (with SO_REUSEADDR) and listens. The error text names the
  // address, e.g. "listen tcp 127.0.0.1:8080: bind: address already in use".
  std::expected<void, std::string> listen();

  // Serves until a listen or accept failure that is not temporary (returned,
  // naming the address) or until stop() (returns success). Listens first
  // if listen() was not called. Temporary accept failures (out of file
  // descriptors, memory or buffers, aborted connections) are retried after
  // 5 ms, doubling to 1 s, with one dated line on stderr each.
  std::expected<void, std::string> serve(Handler handler);

  // The bound port once listening, else 0.
  std::uint16_t port() const noexcept;

  // Makes serve() return; connections are dropped, running handlers are
  // waited for. For tests: the service itself never stops. Only a
  // single-process server can be stopped this way.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The wait before the next accept after `previous` (zero after a success):
// 5 ms, then doubling, at most 1 s.
std::chrono::milliseconds accept_backoff(std::chrono::milliseconds previous) noexcept;

}  // namespace http
