#include "tests/support/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/process.h"

extern char** environ;

namespace support {
namespace fs = std::filesystem;

bool port_in_use() { return Client(kServicePort).connected(); }

// Defined here alone, so code elsewhere cannot create one, while make_unique can still call the
// public constructor.
struct Service::Started {};

namespace {

// "LISTEN_PID=" and room for any pid, filled in by the child.
constexpr std::string_view kListenPid = "LISTEN_PID=";
constexpr std::size_t kPidDigits = 20;

// Writes the caller's pid into `var` after its name; async-signal-safe.
void write_own_pid(char* var) {
  char digits[kPidDigits];
  std::size_t n = 0;
  for (auto v = static_cast<unsigned long>(::getpid()); n == 0 || v > 0; v /= 10) digits[n++] = char('0' + v % 10);
  char* p = var + kListenPid.size();
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
}

}  // namespace

std::expected<std::unique_ptr<Service>, std::string> Service::start(const ServiceOptions& options) {
  const bool passed = options.passed_socket >= 0;
  if (!passed && port_in_use()) {
    return std::unexpected("port " + std::to_string(kServicePort) + " already has a listener; stop it first");
  }
  auto p = std::make_unique<Service>(Started{});
  std::string exe = web_executable().string();
  std::string out = p->logs_.path("stdout");
  std::string err = p->logs_.path("stderr");
  fs::path workdir = options.workdir.empty() ? source_dir() : options.workdir;

  // The child's environment: ours, with the overrides applied.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  for (const std::string& kv : options.env) {
    std::string name = kv.substr(0, kv.find('='));
    std::erase_if(vars, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (kv.size() > name.size() + 1) vars.push_back(kv);
  }
  std::erase_if(vars, [](const std::string& v) { return v.starts_with("LISTEN_"); });
  if (passed) {
    vars.emplace_back("LISTEN_FDS=1");
    vars.push_back(std::string(kListenPid) + std::string(kPidDigits, ' '));
  }
  std::vector<char*> envp;
  envp.reserve(vars.size() + 1);
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(workdir.c_str()) != 0) _exit(127);
    if (passed) {
      // Descriptor 3, inherited across exec.
      if (options.passed_socket == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(options.passed_socket, 3) != 3) _exit(127);
      write_own_pid(envp[envp.size() - 2]);
    }
    close_descriptors_from(passed ? 4 : 3);
    if (options.open_files > 0) {
      rlimit lim{options.open_files, options.open_files};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    char* argv[] = {exe.data(), nullptr};
    ::execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  p->pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!p->alive()) {
      return std::unexpected("the service exited at start; stderr: " + p->stderr_text());
    }
    if (passed || port_in_use()) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("the service did not listen within 10 s; stderr: " + p->stderr_text());
}

Service::~Service() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool Service::alive() { return !wait(std::chrono::milliseconds(0)); }

void Service::signal(int signal) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

std::optional<int> Service::wait(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      return status;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string Service::stdout_text() const { return read_file(logs_.path() / "stdout"); }
std::string Service::stderr_text() const { return read_file(logs_.path() / "stderr"); }

}  // namespace support
