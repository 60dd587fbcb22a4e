// What the end-to-end tests share: the real build/web process run in a
// working directory of the test's choosing, a plain HTTP/1.1 client over a
// real socket to 127.0.0.1:8080, the real database reached with libpq as the
// service's own role, and the cluster script to stop and start the server.
// Each helper is used from the test's main thread only.
#pragma once

#include <sys/resource.h>

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pg_conn;

namespace e2e {

inline constexpr int kPort = 8080;

// The repository root (the service's usual working directory).
std::filesystem::path sourceDir();
// The service executable, which lands beside the test binaries.
std::filesystem::path webExecutable();

// A fresh directory under the system's temp dir, removed with everything in
// it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/relative, creating directories on the way.
  void write(const std::string& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  // The first value of a header (name compared without case), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// One request on a new connection ("Connection: close"), read to the end.
std::expected<HttpResponse, std::string> request(std::string_view method, std::string_view target,
                                                 std::string_view body = {});
inline std::expected<HttpResponse, std::string> get(std::string_view target) { return request("GET", target); }

// Closes every descriptor from `first` on; async-signal-safe, for a child
// between fork and exec.
void closeDescriptorsFrom(int first);

// How to start the service process.
struct WebOptions {
  // The working directory; the repository root (the real site templates)
  // when empty.
  std::filesystem::path workdir;
  // Overrides of this process's environment: "NAME=value"; "NAME=" removes NAME.
  std::vector<std::string> env;
  // RLIMIT_NOFILE (soft and hard) for the service; 0 keeps ours.
  rlim_t open_files = 0;
};

// The service process. Its standard output and error go to files read back
// by stdoutText()/stderrText(); no other descriptor of ours reaches it, so
// its descriptor counts are its own. Killed (SIGKILL) and reaped on
// destruction.
class WebProcess {
 public:
  // Starts the executable and waits until it accepts connections on the
  // port, or fails (exited, or 10 s passed).
  static std::expected<std::unique_ptr<WebProcess>, std::string> start(const WebOptions& options = {});
  static std::expected<std::unique_ptr<WebProcess>, std::string> start(
      const std::filesystem::path& workdir, const std::vector<std::string>& env = {}) {
    return start(WebOptions{workdir, env, 0});
  }
  ~WebProcess();
  WebProcess(const WebProcess&) = delete;
  WebProcess& operator=(const WebProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool alive();
  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  WebProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  TempDir logs_;
};

// The database password the tests and the service share (the environment
// set up by scripts/test), or "" when none is configured.
std::string dbPassword();

// A libpq session as the role kalendo on the test cluster.
class Database {
 public:
  static std::expected<Database, std::string> open();
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();
  // Runs statements; returns the error text of the first failure.
  std::expected<void, std::string> exec(const std::string& sql);
  // The first column of the first row of a query, as text.
  std::expected<std::string, std::string> scalar(const std::string& sql);

 private:
  explicit Database(pg_conn* c) : conn_(c) {}
  pg_conn* conn_ = nullptr;
};

// Runs scripts/pg-cluster with the argument; returns its exit status.
int cluster(std::string_view command);

// True when the port already has a listener (someone else's server).
bool portInUse();

}  // namespace e2e
