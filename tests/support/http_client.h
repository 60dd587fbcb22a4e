// A plain HTTP/1.x client for tests over real loopback sockets, with its own
// response parser (written apart from the server's code, so that the two do
// not share their mistakes): a blocking connection that sends raw bytes and
// reads answers one at a time, an incremental parser, and whole exchanges
// on fresh connections. Each object is used from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Equality without regard to ASCII case (header names, tokens).
bool iequals(std::string_view a, std::string_view b) noexcept;

struct Response {
  int status = 0;
  std::string status_line;                                   // without its CRLF
  std::string head;                                          // the status line and the fields, without the blank line
  std::vector<std::pair<std::string, std::string>> headers;  // as received, values trimmed
  std::string body;                                          // de-chunked; at most the parser's body cap is kept
  bool chunked = false;                                      // the body came in chunks

  // The first value of a header (name compared without case), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;

  // The same under the names the HTTP layer's tests use.
  std::string get(std::string_view name) const { return header(name); }
  bool has(std::string_view name) const { return has_header(name); }
  std::size_t count(std::string_view name) const { return header_count(name); }
};

// Reads one response at a time from a byte stream. Understands
// Content-Length, chunked and close-delimited bodies, and bodyless answers
// (HEAD, 1xx, 204, 304).
class ResponseParser {
 public:
  enum class State { Reading, Done, Failed };

  explicit ResponseParser(std::size_t body_cap = std::size_t(1) << 20) : body_cap_(body_cap) {}
  // Starts a new response; `head_request` when it answers a HEAD request.
  void reset(bool head_request = false);
  // Takes a prefix of `data`; returns its length. Bytes after a complete
  // response belong to the next one.
  std::size_t feed(std::string_view data);
  // The stream ended: completes a close-delimited body, else fails.
  void eof();

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  Response& response() { return resp_; }
  // The body's length in bytes, whether or not it was kept.
  std::size_t body_bytes() const { return body_bytes_; }

 private:
  enum class Part { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose };
  void fail(std::string why);
  bool head_done();
  void keep(std::string_view bytes);

  std::size_t body_cap_;
  bool head_request_ = false;
  State state_ = State::Reading;
  Part part_ = Part::Head;
  std::string line_;  // head or the current chunk line, as far as read
  std::uint64_t left_ = 0;
  std::size_t body_bytes_ = 0;
  std::string error_;
  Response resp_;
};

// Every response in `raw`, in order, and whether the stream ended inside one
// (the bytes did not end on a response boundary) or with a malformed one.
struct Responses {
  std::vector<Response> responses;
  bool trailing_garbage = false;
};
Responses parse_all(std::string_view raw);

// A blocking TCP connection to 127.0.0.1:port, closed with the object.
class Client {
 public:
  // Connects; a non-zero receive buffer size is set before connecting, so
  // that it also bounds the window the client offers.
  static std::expected<Client, std::string> connect(std::uint16_t port, int receive_buffer = 0);
  // Connects, or leaves the client unconnected (see connected()).
  explicit Client(std::uint16_t port);
  Client(Client&& o) noexcept;
  Client& operator=(Client&& o) noexcept;
  ~Client();

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint16_t local_port() const;

  // Sends all of `bytes`; false if the connection failed.
  bool send(std::string_view bytes);
  // Reads one answer; nullopt on timeout, end of stream before a full
  // answer, or garbage. `head_request`: the answer has no body.
  std::optional<Response> read_answer(bool head_request = false, std::chrono::milliseconds timeout = 5s);
  // True once the server closed the connection (end of stream or reset)
  // within the timeout, with no further bytes before it (those go to *extra).
  bool closed_within(std::chrono::milliseconds timeout, std::string* extra = nullptr);
  // Everything until the server closes or the timeout passes; *closed says
  // which.
  std::string read_to_close(std::chrono::milliseconds timeout = 5s, bool* closed = nullptr);

 private:
  Client() = default;
  bool fill(Clock::time_point deadline);  // false: end of stream, error, timeout
  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// A listening TCP socket on a free 127.0.0.1 port, as a service manager's
// socket unit holds one for a service; closed on destruction. fd is -1
// when it could not be made.
struct Listener {
  explicit Listener(int backlog = 4096);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd = -1;
  std::uint16_t port = 0;
};

// A whole exchange on a fresh connection.
std::optional<Response> roundtrip(std::uint16_t port, std::string_view request, bool head_request = false);

// Sends `bytes` on a new connection while reading, until the server closes
// it (or `limit` passes), and parses what came back.
struct Exchange {
  std::vector<Response> responses;
  bool closed = false;     // the server closed the connection
  bool malformed = false;  // bytes that did not parse as responses
};
std::expected<Exchange, std::string> exchange(std::uint16_t port, std::string_view bytes, Clock::duration limit);

// One request with "Connection: close" on a new connection, read to the end
// of the stream (or `limit`) and parsed; bodies up to 64 MiB are kept.
std::expected<Response, std::string> request(std::uint16_t port, std::string_view method, std::string_view target,
                                             std::string_view body = {}, Clock::duration limit = 20s);

}  // namespace support
