/*
 * Turns the service manager's environment variables into a listening descriptor and a datagram
 * channel for state messages. passed_listener() consumes its variables, so a second call reports
 * that nothing was passed. Notifier settles its address, socket and watchdog interval in the
 * constructor, and send() only reads them afterwards.
 */
#include "cmd/web/service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace web {

namespace {

// A whole decimal number, or nothing.
std::optional<unsigned long long> number(const char* text) {
  // The null check lets callers pass getenv()'s result straight in. "12" gives 12; "", "-1", "3x"
  // and a value too large for the type give nothing.
  if (text == nullptr || *text == '\0') return std::nullopt;
  unsigned long long v = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

bool for_this_process(const char* pid_variable) {
  auto pid = number(std::getenv(pid_variable));
  return pid && *pid == static_cast<unsigned long long>(::getpid());
}

}  // namespace

std::expected<std::optional<int>, std::string> passed_listener() {
  const bool mine = for_this_process("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  std::optional<unsigned long long> count = number(fds);
  // Copied because the error messages below need the text after unsetenv() has removed the
  // variable.
  std::string text = fds != nullptr ? fds : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Tested before the count is judged, so a malformed LISTEN_FDS meant for another process is no
  // error here.
  if (!mine || fds == nullptr) return std::nullopt;
  if (!count) return std::unexpected("LISTEN_FDS=" + text + ": not a number of sockets");
  if (*count == 0) return std::nullopt;
  if (*count != 1) return std::unexpected("LISTEN_FDS=" + text + ": the service serves one socket");
  constexpr int kFirst = 3;  // the protocol's first passed descriptor
  // Fails when descriptor 3 isn't open, which catches a variable set without a socket behind it.
  int flags = ::fcntl(kFirst, F_GETFD);
  if (flags < 0) return std::unexpected(std::string("passed socket 3: ") + std::strerror(errno));
  ::fcntl(kFirst, F_SETFD, flags | FD_CLOEXEC);
  return kFirst;
}

Notifier::Notifier() {
  if (const char* usec = std::getenv("WATCHDOG_USEC")) {
    auto v = number(usec);
    const char* pid = std::getenv("WATCHDOG_PID");
    // A missing WATCHDOG_PID is accepted; one naming another process is not.
    if (v && *v > 0 && (pid == nullptr || for_this_process("WATCHDOG_PID"))) {
      watchdog_ = std::chrono::microseconds(static_cast<long long>(*v));
    }
  }
  const char* path = std::getenv("NOTIFY_SOCKET");
  // The >= keeps one byte free for the terminator that send() relies on.
  if (path == nullptr || (path[0] != '/' && path[0] != '@') || std::strlen(path) >= sizeof(sockaddr_un{}.sun_path)) {
    watchdog_.reset();  // nobody to tell
    return;
  }
  address_ = path;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) watchdog_.reset();
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

void Notifier::send(std::string_view state) const noexcept {
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  if (address_[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name is delimited by its length, not a terminator, so the length covers exactly
  // the bytes of address_: "@abc" adds 4.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  (void)::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
}

}  // namespace web
