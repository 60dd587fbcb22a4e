// What a server tells a program of its traffic, for counting: connections
// as they are accepted and closed, requests it refused to read, and each
// request it read from the moment it was read to the last byte of its
// answer. Every call comes from the server's network or worker threads,
// several at once; each must be cheap, must not block and must not throw.
// The observer must outlive the server.
#pragma once

#include <chrono>
#include <string_view>

namespace http {

class Observer {
 public:
  // Where a connection was when its deadline closed it.
  enum class Waiting {
    Idle,     // for a request, nothing of it received yet (the idle timeout)
    Reading,  // for the rest of a request
    Writing,  // for the client to take an answer
  };

  // How a request that was read ended.
  struct Ended {
    // Request::route as the handler left it (static text); empty when the
    // server answered by itself ("OPTIONS *").
    std::string_view route;
    // The answer's status; 0 when there was none (the request waited past
    // its write deadline, or its handler failed).
    int status = 0;
    // Whether all of the answer went out (false: the connection ended first).
    bool sent = false;
    // From the end of the request's head to the last byte handed to the
    // socket, or to the end of the connection.
    std::chrono::steady_clock::duration took{};
  };

  virtual ~Observer() = default;
  virtual void accepted() noexcept {}
  virtual void closed() noexcept {}
  // Also counted by closed().
  virtual void closed_by_deadline(Waiting) noexcept {}
  // The server's own answer to a request it could not read (400, 431, 501,
  // 505); no begun() or ended() for it.
  virtual void refused(int) noexcept {}
  // A request has been read in full and is about to be answered; ended()
  // follows exactly once.
  virtual void begun() noexcept {}
  virtual void ended(const Ended&) noexcept {}
};

}  // namespace http
