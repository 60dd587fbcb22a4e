// The service manager's side of the process's life (systemd's protocol):
// the listening socket it may hand over, and the state notifications it may
// ask for. Outside a service manager both are absent and nothing changes.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// The listening socket passed by the service manager: LISTEN_PID names
// this process and LISTEN_FDS is 1, so descriptor 3 is it. None (nullopt)
// when nothing was passed to this process. More than one socket is an
// error: the service serves one. The variables are removed from the
// environment either way, and the descriptor is closed on exec.
std::expected<std::optional<int>, std::string> passed_listener();

// Notifications on NOTIFY_SOCKET ("READY=1", "STOPPING=1", "WATCHDOG=1").
// Without the variable, send() does nothing. Thread-safe once made.
class Notifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once.
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  bool active() const noexcept { return fd_ >= 0; }
  // One datagram; a failure is not reported (the manager may be gone).
  void send(std::string_view state) const noexcept;
  // The watchdog interval the manager asked this process for, if any.
  std::optional<std::chrono::microseconds> watchdog() const noexcept { return watchdog_; }

 private:
  int fd_ = -1;
  std::string address_;  // sockaddr_un's path; a leading '@' is the abstract namespace
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace web
