// Reads one request from the bytes of a connection: the head is checked
// strictly (Boost.Beast's parser plus the framing rules that keep requests
// from being smuggled past a proxy), then the body is read up to a limit.
// Knows nothing of sockets: the caller feeds bytes as they arrive.
// One RequestReader per request; not thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/handler.h"

namespace http {

struct ReadLimits {
  // Request line and header fields together, terminating blank line included.
  std::size_t max_header_bytes = 1 << 20;
  // Larger bodies are not read: the handler sees an empty body and the
  // connection closes after the answer.
  std::size_t max_body_bytes = 256 << 10;
};

// The body limit of "OPTIONS *", which the server answers itself.
inline constexpr std::size_t kOptionsBodyLimit = 4096;

class RequestReader {
 public:
  enum class State { NeedMore, Complete, Failed };

  explicit RequestReader(const ReadLimits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes a prefix of `data` and returns its length. Bytes not taken while
  // the state is NeedMore must be offered again, with more appended; once
  // complete, the bytes not taken belong to the next request.
  std::size_t feed(std::string_view data);

  State state() const noexcept { return state_; }
  // The head (request line and fields) has been read and accepted.
  bool head_complete() const noexcept { return head_complete_; }

  // Once complete: the request, with body when it was read.
  Request& request() noexcept { return request_; }
  // The message's own keep-alive rules (version and Connection fields).
  bool keep_alive() const noexcept { return keep_alive_; }
  // The body was left unread (too large, or awaiting 100-continue), so the
  // connection cannot carry another request.
  bool body_unread() const noexcept { return body_unread_; }
  // "OPTIONS *", answered by the server itself.
  bool options_star() const noexcept { return options_star_; }

  // Once failed: the status to answer with (400, 431, 501 or 505), why,
  // and the version to answer in (the request's when its line was read,
  // else 11).
  int error_status() const noexcept { return error_status_; }
  int error_version() const noexcept { return request_.version; }
  const std::string& error_reason() const noexcept { return error_reason_; }

 private:
  class Parser;

  std::size_t feed_head(std::string_view data);
  std::size_t feed_body(std::string_view data);
  bool check_request_line(std::string_view line);
  bool check_head();
  void fail(int status, std::string reason);

  ReadLimits limits_;
  State state_ = State::NeedMore;
  bool started_ = false;  // past any empty lines before the request line
  bool head_complete_ = false;
  std::size_t scanned_ = 0;         // head bytes already checked for line endings
  bool line_checked_ = false;       // the request line has been judged
  std::size_t later_minor_at_ = 0;  // where "HTTP/1.x" (x >= 2) has its x
  bool at_line_start_ = false;
  bool keep_alive_ = false;
  bool body_unread_ = false;
  bool options_star_ = false;
  int error_status_ = 0;
  std::string error_reason_;
  Request request_;
  std::unique_ptr<Parser> parser_;
};

// The parts of a request target a handler uses.
struct Target {
  std::string path;       // percent-decoded
  std::string raw_query;  // after the first '?', as received
  bool has_query = false;
};

// Origin form ("/a/b?q"), absolute form ("http://host/a?q"), or "*" (only
// for OPTIONS). Anything else, or a malformed percent escape in the path,
// is an error whose text says why.
std::expected<Target, std::string> parse_request_target(std::string_view target, std::string_view method);

}  // namespace http
