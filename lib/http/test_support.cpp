/*
 * Runs a server on a background thread and talks to it over plain loopback sockets. Bytes received
 * by fill() collect in buf_, and read_answer() takes one answer from its front, so bytes after a
 * length-delimited or chunked answer stay for the next call. Each reading method turns its timeout
 * into one deadline shared by its fill() calls. Once set, eof_ stops further reads and tells a
 * closed connection from a timeout.
 */
#include "lib/http/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace http::testing {

TestServer::TestServer(ServerOptions options, Handler handler) : server_(loopback(std::move(options))) {
  auto r = server_.listen();
  if (!r) {
    std::fprintf(stderr, "test server: %s\n", r.error().c_str());
    std::abort();
  }
  // Started only after listen() has succeeded. The lambda is mutable so that the handler can be
  // moved out of its capture.
  thread_ = std::thread([this, h = std::move(handler)]() mutable {
    auto s = server_.serve(std::move(h));
    if (!s) std::fprintf(stderr, "test server ended: %s\n", s.error().c_str());
  });
}

TestServer::~TestServer() {
  // Must come before join(), which waits for serve() to return.
  server_.stop();
  thread_.join();
}

static std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Answer::has(std::string_view name) const { return fields.count(lower(name)) > 0; }
std::size_t Answer::count(std::string_view name) const { return fields.count(lower(name)); }
// With a repeated field this gives one of its values; count() tells whether there are more.
std::string Answer::get(std::string_view name) const {
  auto it = fields.find(lower(name));
  return it == fields.end() ? std::string() : it->second;
}

Client::Client(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure fd_ keeps its -1, which is what connected() tests.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an error
    // return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what one recv() delivers, at most 64 KiB, so callers loop until they have enough. An
// interrupted call goes round again with the remaining time worked out afresh.
bool Client::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error such as a reset ends the stream just as an orderly close does.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<Answer> Client::read_answer(bool head_request, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  Answer a;
  a.head = buf_.substr(0, end);
  // Drops the head and its blank line; buf_ now starts at the body.
  buf_.erase(0, end + 4);
  std::size_t eol = a.head.find("\r\n");
  a.status_line = a.head.substr(0, eol);
  // "HTTP/1.1 200" is 12 characters: 9 up to and including the blank, then the three of the status
  // code.
  if (a.status_line.size() < 12 || (a.status_line.compare(0, 9, "HTTP/1.1 ") != 0 &&
                                    a.status_line.compare(0, 9, "HTTP/1.0 ") != 0)) {
    return std::nullopt;
  }
  a.status = std::atoi(a.status_line.c_str() + 9);
  // A head without fields has no line break, so the loop below is skipped.
  std::size_t pos = eol == std::string::npos ? a.head.size() : eol + 2;
  while (pos < a.head.size()) {
    std::size_t next = a.head.find("\r\n", pos);
    if (next == std::string::npos) next = a.head.size();
    std::string line = a.head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.fields.emplace(lower(line.substr(0, colon)), value);
    pos = next + 2;
  }
  // These answers end at the head even if they carry a Content-Length; waiting for a body would
  // run into the timeout.
  if (head_request || a.status == 204 || a.status == 304) return a;
  if (lower(a.get("Transfer-Encoding")) == "chunked") {
    a.chunked = true;
    for (;;) {
      std::size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
      }
      std::size_t size = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
      // Size line, line break, data, line break. For "5\r\nhello\r\n", le is 1 and size 5, so 10
      // bytes are needed and the data starts at offset 3.
      while (buf_.size() < le + 2 + size + 2) {
        if (!fill(deadline)) return std::nullopt;
      }
      if (buf_.compare(le + 2 + size, 2, "\r\n") != 0) return std::nullopt;
      a.body.append(buf_, le + 2, size);
      buf_.erase(0, le + 2 + size + 2);
      if (size == 0) return a;
    }
  }
  if (a.has("Content-Length")) {
    std::size_t n = std::strtoul(a.get("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < n) {
      if (!fill(deadline)) return std::nullopt;
    }
    a.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return a;
  }
  // Delimited by the end of the connection.
  while (fill(deadline)) {
  }
  // The loop also stops at the deadline, when the body may be incomplete.
  if (!eof_) return std::nullopt;
  a.body = std::move(buf_);
  buf_.clear();
  return a;
}

bool Client::closed_within(std::chrono::milliseconds timeout, std::string* extra) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  // A copy: the bytes stay in buf_, so a later call still sees them and returns false.
  if (extra) *extra = buf_;
  return eof_ && buf_.empty();
}

std::string Client::read_to_close(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string out = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buf_.clear();
  return out;
}

std::optional<Answer> roundtrip(std::uint16_t port, std::string_view request, bool head_request) {
  Client c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read_answer(head_request);
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The number follows the 6-character label; atol() skips the blanks before it and stops at the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Each thread has one directory named by its id; this leaves out "." and "..".
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace http::testing
