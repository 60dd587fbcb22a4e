/*
 * Bytes from a loopback socket collect in a buffer and pass through an incremental parser, which
 * moves from the head to whichever body framing the head calls for. A connection keeps the bytes
 * its parser did not take, so several answers can be read from it in turn. The one-shot helpers
 * instead collect the stream until it closes or time runs out, then parse it. The parser must be
 * told when the stream ends, because a body without a declared length is complete only then.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace support {

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, so the locale has no influence and bytes outside ASCII must match
    // exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Responses

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool Response::has_header(std::string_view name) const { return header_count(name) > 0; }

std::size_t Response::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

void ResponseParser::reset(bool head_request) {
  head_request_ = head_request;
  state_ = State::Reading;
  part_ = Part::Head;
  line_.clear();
  left_ = 0;
  body_bytes_ = 0;
  error_.clear();
  resp_ = Response{};
}

void ResponseParser::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
}

void ResponseParser::keep(std::string_view bytes) {
  // Counts every byte, while the text stops at the cap: with a cap of 10 and 8 bytes kept, a piece
  // of 5 adds 2 to the body and 5 to the count.
  body_bytes_ += bytes.size();
  if (resp_.body.size() < body_cap_) {
    resp_.body.append(bytes.substr(0, std::min(bytes.size(), body_cap_ - resp_.body.size())));
  }
}

// Parses the head in line_; decides how the body is framed.
bool ResponseParser::head_done() {
  std::string_view head(line_);
  // feed() cuts line_ right after the blank line, so the last four bytes are CRLF CRLF, which the
  // stored head omits.
  resp_.head = std::string(head.substr(0, head.size() - 4));
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  resp_.status_line = std::string(status_line);
  // "HTTP/1.1 200" is the shortest form accepted: 12 characters, with the space at index 8 and the
  // code at 9 to 11. The reason phrase may be absent.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') {
    fail("bad status line: " + std::string(status_line));
    return false;
  }
  resp_.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    // The blank line that ends the head stops the loop.
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      fail("bad header line: " + std::string(line));
      return false;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    resp_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  line_.clear();
  const int s = resp_.status;
  // Checked before any framing header: an answer to HEAD may carry the Content-Length of a body
  // that is not sent, and waiting for it would swallow the next response.
  if (head_request_ || (s >= 100 && s < 200) || s == 204 || s == 304) {
    state_ = State::Done;
    return true;
  }
  // Chunked framing takes precedence over a Content-Length when both are present.
  if (iequals(resp_.header("Transfer-Encoding"), "chunked")) {
    resp_.chunked = true;
    part_ = Part::ChunkSize;
    return true;
  }
  if (resp_.has_header("Content-Length")) {
    left_ = std::strtoull(resp_.header("Content-Length").c_str(), nullptr, 10);
    part_ = Part::Length;
    // With no body bytes to come, feed() would never reach the step that finishes the response, so
    // it is finished here.
    if (left_ == 0) state_ = State::Done;
    return true;
  }
  // Neither framing header is present, so only eof() can complete this response.
  part_ = Part::UntilClose;
  return true;
}

std::size_t ResponseParser::feed(std::string_view data) {
  std::size_t taken = 0;
  // Stops as soon as a response is done or failed, leaving later bytes to the caller.
  while (state_ == State::Reading && taken < data.size()) {
    std::string_view rest = data.substr(taken);
    switch (part_) {
      case Part::Head: {
        std::size_t before = line_.size();
        line_.append(rest);
        // The blank line may be split between two calls, so the search backs up three bytes: if 20
        // bytes ending in "\r\n\r" were held, it starts at 17 and finds the end once "\n" arrives.
        auto end = line_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          if (line_.size() > (1u << 20)) fail("response head too long");
          taken = data.size();
          break;
        }
        // Counts only what came from this call. In that example end is 17 and before is 20, so one
        // byte is taken; the rest of the data is body or the next response.
        taken += end + 4 - before;
        line_.resize(end + 4);
        head_done();
        break;
      }
      case Part::Length: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        keep(rest.substr(0, n));
        taken += n;
        left_ -= n;
        if (left_ == 0) state_ = State::Done;
        break;
      }
      case Part::UntilClose:
        keep(rest);
        taken = data.size();
        break;
      case Part::ChunkSize:
      case Part::ChunkEnd:
      case Part::Trailer: {
        auto eol = rest.find('\n');
        // An incomplete line waits in line_ for the next call; the limit keeps a stream without
        // newlines from growing it endlessly.
        if (eol == std::string_view::npos) {
          line_.append(rest);
          taken = data.size();
          if (line_.size() > 4096) fail("chunk line too long");
          break;
        }
        line_.append(rest.substr(0, eol + 1));
        taken += eol + 1;
        std::string line = std::move(line_);
        line_.clear();
        if (line.size() < 2 || line[line.size() - 2] != '\r') {
          fail("chunk line without CRLF");
          break;
        }
        line.resize(line.size() - 2);
        // The CRLF after a chunk's data reads as an empty line; anything else means the declared
        // size was wrong.
        if (part_ == Part::ChunkEnd) {
          if (!line.empty()) fail("chunk not followed by CRLF");
          part_ = Part::ChunkSize;
        } else if (part_ == Part::Trailer) {
          // Trailer fields are read and dropped; the empty line after them ends the response.
          if (line.empty()) state_ = State::Done;
        } else {
          char* end = nullptr;
          left_ = std::strtoull(line.c_str(), &end, 16);
          // The size is hexadecimal and may be followed by an extension after a semicolon:
          // "1a;x=1" gives 26. A line with no leading number, or with other text after it, is
          // refused.
          if (end == line.c_str() || (*end != '\0' && *end != ';')) {
            fail("bad chunk size: " + line);
            break;
          }
          // A chunk of size zero ends the data, and only the trailer remains.
          part_ = left_ == 0 ? Part::Trailer : Part::ChunkData;
        }
        break;
      }
      case Part::ChunkData: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        keep(rest.substr(0, n));
        taken += n;
        left_ -= n;
        if (left_ == 0) part_ = Part::ChunkEnd;
        break;
      }
    }
  }
  return taken;
}

void ResponseParser::eof() {
  if (state_ != State::Reading) return;
  // Any other part still expects bytes, so the end of the stream there means a truncated response.
  if (part_ == Part::UntilClose) {
    state_ = State::Done;
  } else {
    fail("the stream ended inside a response");
  }
}

Responses parse_all(std::string_view raw) {
  Responses out;
  ResponseParser p;
  while (!raw.empty()) {
    p.reset();
    std::size_t n = p.feed(raw);
    raw.remove_prefix(n);
    // Once the input is used up, this completes a last close-delimited body and fails a truncated
    // response; it does nothing to a finished one.
    if (raw.empty()) p.eof();
    if (p.state() != ResponseParser::State::Done) {
      out.trailing_garbage = true;
      break;
    }
    out.responses.push_back(std::move(p.response()));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Client

std::expected<Client, std::string> Client::connect(std::uint16_t port, int receive_buffer) {
  Client c;
  c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  if (receive_buffer > 0) ::setsockopt(c.fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Returning destroys c, which closes the socket.
    return std::unexpected(std::string("connect: ") + std::strerror(errno));
  }
  // Turns off Nagle's algorithm, so that small consecutive sends are not held back waiting for
  // acknowledgements.
  int one = 1;
  ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

Client::Client(std::uint16_t port) {
  // On failure fd_ keeps its initial -1, and the error text is dropped.
  if (auto c = connect(port)) *this = std::move(*c);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
Client::Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), eof_(o.eof_), buf_(std::move(o.buf_)) {}

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    eof_ = o.eof_;
    buf_ = std::move(o.buf_);
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t Client::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends the result of one successful recv to buf_. The deadline is a point in time, so callers
// can loop over this without extending their total wait.
bool Client::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A reset counts as the end of the stream just like an orderly close; later calls then
      // return at once.
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<Response> Client::read_answer(bool head_request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ResponseParser parser(std::size_t(64) << 20);
  parser.reset(head_request);
  for (;;) {
    // Parses before reading, since buf_ may already hold the next answer from an earlier read.
    // Only the bytes taken are erased; the rest stays for the next call.
    buf_.erase(0, parser.feed(buf_));
    if (parser.state() == ResponseParser::State::Reading && !fill(deadline)) {
      // A false from fill() has several causes, and eof_ tells them apart: only a real end of
      // stream may complete a close-delimited body.
      if (!eof_) return std::nullopt;  // timeout or error
      parser.eof();
    }
    if (parser.state() == ResponseParser::State::Done) return std::move(parser.response());
    if (parser.state() == ResponseParser::State::Failed) return std::nullopt;
  }
}

bool Client::closed_within(std::chrono::milliseconds timeout, std::string* extra) {
  const auto deadline = Clock::now() + timeout;
  // Reads on past any data, because the close becomes visible only after the bytes sent before it.
  while (fill(deadline)) {
  }
  if (extra) *extra = buf_;
  return eof_ && buf_.empty();
}

std::string Client::read_to_close(std::chrono::milliseconds timeout, bool* closed) {
  const auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  if (closed) *closed = eof_;
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

std::optional<Response> roundtrip(std::uint16_t port, std::string_view request, bool head_request) {
  Client c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read_answer(head_request);
}

Listener::Listener(int backlog) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one, which getsockname then writes back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)) {
    ::close(fd);
    // Marks the failure for callers and keeps the destructor from closing the descriptor again.
    fd = -1;
  }
  if (fd >= 0) port = ntohs(a.sin_port);
}

Listener::~Listener() {
  if (fd >= 0) ::close(fd);
}

// Sends and receives in one poll loop on a non-blocking socket. Sending everything first could
// deadlock: with both directions' buffers full, each side would wait for the other to read.
std::expected<Exchange, std::string> exchange(std::uint16_t port, std::string_view bytes, Clock::duration limit) {
  auto s = Client::connect(port);
  if (!s) return std::unexpected(s.error());
  int fd = s->fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string raw;
  bool sending = true;
  Exchange ex;
  auto end = Clock::now() + limit;
  char buf[16384];
  for (;;) {
    if (sending && bytes.empty()) {
      sending = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    // POLLOUT is requested only while bytes remain; an idle socket is nearly always writable, so
    // poll would otherwise return at once and the loop would spin.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // After a timeout the check of the remaining time above ends the loop.
    if (r <= 0) continue;
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the service stopped reading; what it answered still counts
      }
    }
    // Hang-ups and errors also go through recv, which hands over data still queued before it
    // reports the end.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        raw.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ex.closed = true;
      break;
    }
  }
  // Runs after the limit as well: closed then stays false, and a response cut off in its head or
  // in a body of declared length sets malformed.
  Responses all = parse_all(raw);
  ex.responses = std::move(all.responses);
  ex.malformed = all.trailing_garbage;
  return ex;
}

std::expected<Response, std::string> request(std::uint16_t port, std::string_view method, std::string_view target,
                                             std::string_view body, Clock::duration limit) {
  auto c = Client::connect(port);
  if (!c) return std::unexpected(c.error());
  // Asking the server to close lets the end of the stream mark the end of the answer, which
  // read_to_close() waits for.
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!c->send(req)) return std::unexpected(std::string("send: ") + std::strerror(errno));
  bool closed = false;
  const std::string raw = c->read_to_close(std::chrono::duration_cast<std::chrono::milliseconds>(limit), &closed);
  if (!closed) {
    return std::unexpected("no end of the answer within the limit; got " + std::to_string(raw.size()) + " bytes");
  }
  ResponseParser p(std::size_t(64) << 20);
  // Without this, a HEAD answer that declares a length would fail as truncated.
  p.reset(method == "HEAD");
  p.feed(raw);
  // Needed for bodies that end with the connection; an answer cut short becomes a failure,
  // reported below with its first 200 bytes.
  p.eof();
  if (p.state() != ResponseParser::State::Done) {
    return std::unexpected("unparsable answer (" + p.error() + "): " + raw.substr(0, 200));
  }
  return std::move(p.response());
}

}  // namespace support
