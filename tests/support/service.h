// The real service for end-to-end and fault tests: the build/web process run
// in a working directory of the test's choosing, and plain HTTP exchanges
// with it on its fixed address (cmd/web/settings.h). Each helper is used from
// the test's main thread only.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/web/settings.h"
#include "tests/support/http_client.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace support {

inline constexpr std::uint16_t kServicePort = web::kListenPort;

// True when the service's port already has a listener.
bool port_in_use();

// How to start the service process.
struct ServiceOptions {
  // The working directory; the repository root (the real site templates)
  // when empty.
  std::filesystem::path workdir;
  // Overrides of this process's environment: "NAME=value"; "NAME=" removes NAME.
  std::vector<std::string> env;
  // RLIMIT_NOFILE (soft and hard) for the service; 0 keeps ours.
  rlim_t open_files = 0;
  // A listening socket handed to the service as a service manager does:
  // as descriptor 3, with LISTEN_FDS=1 and LISTEN_PID set to the service's
  // pid. start() then returns once the process runs, not once the fixed
  // port answers (the socket takes connections before the service does).
  int passed_socket = -1;
};

// The service process. Its standard output and error go to files read back
// by stdout_text()/stderr_text(); no other descriptor of ours reaches it, so
// its descriptor counts are its own. Killed (SIGKILL) and reaped on
// destruction.
class Service {
 public:
  // Starts the executable and waits until it accepts connections on the
  // port, or fails (exited, or 10 s passed).
  static std::expected<std::unique_ptr<Service>, std::string> start(const ServiceOptions& options = {});
  static std::expected<std::unique_ptr<Service>, std::string> start(const std::filesystem::path& workdir,
                                                                    const std::vector<std::string>& env = {}) {
    ServiceOptions o;
    o.workdir = workdir;
    o.env = env;
    return start(o);
  }
  struct Started;  // only start() makes one
  explicit Service(const Started&) {}
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  bool alive();
  // Sends `signal` to the process.
  void signal(int signal) const;
  // Waits up to `limit` for the process to end and reaps it: its wait
  // status, or nullopt when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;  // once reaped
  TempDir logs_;
};

// One request to the service on a new connection ("Connection: close"),
// read to the end.
inline std::expected<Response, std::string> request(std::string_view method, std::string_view target,
                                                    std::string_view body = {}, Clock::duration limit = 20s) {
  return request(kServicePort, method, target, body, limit);
}
inline std::expected<Response, std::string> get(std::string_view target, Clock::duration limit = 20s) {
  return request(kServicePort, "GET", target, {}, limit);
}
// Raw bytes to the service on a new connection; see support::exchange.
inline std::expected<Exchange, std::string> exchange(std::string_view bytes, Clock::duration limit = 10s) {
  return exchange(kServicePort, bytes, limit);
}
// A connection to the service.
inline std::expected<Client, std::string> connect_to_service(int receive_buffer = 0) {
  return Client::connect(kServicePort, receive_buffer);
}

}  // namespace support
