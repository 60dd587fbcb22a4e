// The seam between the HTTP server and everything that answers requests:
// the parsed request, the response writer a handler writes into, and the
// error answer. Handlers are synchronous straight-line code run on a worker
// thread; a ResponseWriter belongs to one request and one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/budget/budget.h"

namespace http {

// Header fields in arrival (or insertion) order; names compare without regard
// to ASCII case.
class Headers {
 public:
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // The first value of that name, or nullptr.
  const std::string* get(std::string_view name) const noexcept;
  const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }
  void clear() noexcept { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;      // as received, e.g. "GET"
  std::string target;      // the raw request target, e.g. "/dan/x/./?a=1"
  std::string path;        // the percent-decoded path part of the target
  std::string raw_query;   // everything after the first '?', as received
  bool has_query = false;  // the target held a '?'
  int version = 11;        // 10 or 11
  Headers headers;
  std::string body;  // the request body (this service's pages ignore it)
  // Work done for this request (database included) should give up once the
  // answer can no longer be written in time.
  std::chrono::steady_clock::time_point write_deadline = std::chrono::steady_clock::time_point::max();

  // The request's share of the service's memory ceiling (lib/budget):
  // what the handler holds for it (rows read, say) is taken from this
  // lease, which also counts the answer while it waits to be sent. Null
  // when the server runs the handler without one.
  std::shared_ptr<budget::Lease> memory;

  // What answers the request, for the server's observer (observer.h): set
  // by the handler to static text (the router names its routes, its
  // redirect and its 404).
  std::string_view route;

  // Path variables set by the router, in pattern order.
  std::vector<std::pair<std::string, std::string>> vars;
  // The value of a path variable, or empty when the route has none of that name.
  std::string_view var(std::string_view name) const noexcept;
};

// The response being written. Headers may be changed until the status is
// written; the first write() fixes status 200 if none was written. After the
// head is committed, header changes no longer take effect and a further
// write_header() is ignored (with one diagnostic line on stderr).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void write_header(int status) = 0;
  // Appends body bytes; streams them to the client with back-pressure.
  // Returns false once the connection has failed (further writes are dropped).
  virtual bool write(std::string_view bytes) = 0;
  // True once a status (explicit, or implied by a write) has been fixed.
  virtual bool status_written() const noexcept = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, and `message` plus a line
// feed as the body. After the page has begun only the message and line feed
// are added to the body.
void error(ResponseWriter& w, std::string_view message, int status);

}  // namespace http
