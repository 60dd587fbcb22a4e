// One accepted TCP connection: waits for requests, reads and answers them
// one after another, enforces the deadlines, and closes. Lives on one
// network thread's event loop, except that while a handler runs on a worker
// the worker alone uses the socket. Internal to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/http/exchange.h"
#include "lib/http/handler.h"
#include "lib/http/out_queue.h"
#include "lib/http/request_reader.h"
#include "lib/http/server.h"
#include "lib/http/worker_pool.h"

namespace http {

// What every connection of a server shares. The first four are read-only
// while serving; the rest is what a graceful stop needs.
struct ConnectionShared {
  ServerOptions options;
  ReadLimits limits;
  Handler handler;
  WorkerPool* pool = nullptr;
  // Connections accepted and not yet closed.
  std::atomic<std::size_t> open{0};
  // Set when the graceful stop begins: every answer from then on ends its
  // connection.
  std::atomic<bool> closing{false};
  // Called, on the thread that closed it, when the last open connection
  // closes once `closing` is set.
  std::function<void()> on_last_closed;
};

class Connection;

// The open connections of one network thread, so that a graceful stop can
// find those that wait between requests. Used on that thread only.
class ConnectionSet {
 public:
  void add(Connection& c) noexcept;
  void remove(Connection& c) noexcept;
  // From now on every connection of the set closes as soon as it holds no
  // request: those idle now at once.
  void drain();
  bool draining() const noexcept { return draining_; }

 private:
  Connection* head_ = nullptr;
  bool draining_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // `shared.open` must already count this connection.
  Connection(ConnectionShared& shared, ConnectionSet& set, boost::asio::ip::tcp::socket socket);
  ~Connection();

  // Begins waiting for the first request; call on the socket's thread.
  void start();

 private:
  // Where the connection is in its life. Every phase but OnWorker belongs
  // to the network thread.
  enum class Phase : std::uint8_t {
    ReadingHead,  // waiting for or reading a request's head
    ReadingBody,  // the head is in; its body is still coming
    OnWorker,     // a worker runs the handler and owns the socket
    Writing,      // an answer built here is going out; then the next request
    WritingLast,  // the same, then the connection ends
    Lingering,    // our side is shut; the client's late bytes are dropped
    Closed,
  };

  void drive();
  bool read_some();
  bool answer();
  void to_worker();
  void work(RequestReader& reader, Clock::time_point write_deadline);
  bool send_out(bool keep_alive);
  bool flush_out();
  void on_flushed();
  bool after_write(bool keep_alive);
  void linger();
  void drain();
  void on_readable();
  // `Next` is a template argument rather than a captured value so that the
  // wait an idle connection keeps pending stays as small as it can be.
  template <void (Connection::*Next)()>
  void wait_for(boost::asio::socket_base::wait_type what);
  void release_buffers();
  void close();
  void set_deadline(Clock::time_point t);
  void on_timer(const boost::system::error_code& ec);
  void begin_drain();
  bool closing() const noexcept;
  // The observer's view of the request being answered (observer.h).
  void request_begun() noexcept;
  void request_ended(bool sent) noexcept;

  friend class ConnectionSet;

  // Fixed at construction.
  ConnectionShared& shared_;
  ConnectionSet& set_;
  // Used by the network thread, except by the worker while OnWorker.
  boost::asio::ip::tcp::socket socket_;

  // Everything below belongs to the network thread. (A worker gets the
  // reader and the write deadline handed over with the task.) Small fields
  // last: every idle connection holds one of these.
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_{};                               // when the connection is closed
  Clock::time_point timer_expiry_ = Clock::time_point::max();  // max: no wait pending
  Clock::time_point write_deadline_{};                         // of the request being answered
  std::string in_;                                             // received, not yet taken by a reader
  std::size_t in_start_ = 0;
  std::unique_ptr<RequestReader> reader_;
  std::string out_;  // an answer built on the network thread
  std::size_t out_sent_ = 0;
  // What a worker's answer still has to send; the worker's while it runs.
  OutQueue queue_;
  std::size_t lingered_bytes_ = 0;
  // The set's list, while listed.
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  // The request being answered, for the observer: from answer() to the
  // last byte of its answer.
  Answered answered_request_;
  Phase phase_ = Phase::ReadingHead;
  bool drained_ = false;   // the last read emptied the socket
  bool listed_ = false;    // in set_
  bool answered_ = false;  // at least one request answered
  bool counted_ = true;    // still counted in shared_.open
  bool observed_ = false;  // the observer was told of a request that has not ended
};

}  // namespace http
