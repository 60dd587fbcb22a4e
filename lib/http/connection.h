// One accepted TCP connection: waits for requests, reads and answers them
// one after another, enforces the deadlines, and closes. Lives on one
// network thread's event loop, except that while a handler runs on a worker
// the worker alone uses the socket. Internal to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "lib/http/handler.h"
#include "lib/http/request_reader.h"
#include "lib/http/server.h"
#include "lib/http/worker_pool.h"

namespace http {

// What every connection of a server shares; read-only while serving.
struct ConnectionShared {
  ServerOptions options;
  ReadLimits limits;
  Handler handler;
  WorkerPool* pool = nullptr;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(const ConnectionShared& shared, boost::asio::ip::tcp::socket socket);

  // Begins waiting for the first request; call on the socket's thread.
  void start();

 private:
  void drive();
  bool read_some();
  void await_readable();
  bool answer();
  void to_worker();
  void work(RequestReader& reader, Clock::time_point write_deadline);
  bool begin_write(bool keep_alive);
  bool flush_out();
  void after_response(bool keep_alive);
  void prepare_next();
  void linger();
  void drain();
  void release_buffers();
  void close();
  void set_deadline(Clock::time_point t);
  void on_timer(const boost::system::error_code& ec);

  const ConnectionShared& shared_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_{};
  Clock::time_point timer_expiry_{};
  Clock::time_point write_deadline_{};
  bool timer_pending_ = false;
  bool closed_ = false;
  bool on_worker_ = false;   // a worker owns the socket
  bool head_seen_ = false;   // the current request's head has been read
  bool drained_ = false;     // the last read emptied the socket
  bool keep_after_write_ = false;
  std::size_t lingered_bytes_ = 0;
  std::string in_;           // received, not yet taken by a reader
  std::size_t in_start_ = 0;
  std::unique_ptr<RequestReader> reader_;
  std::string out_;          // an answer built on the network thread
  std::size_t out_sent_ = 0;
};

}  // namespace http
