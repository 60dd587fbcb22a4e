/*
 * Runs the web executable as a child process and ties its life to a Service object. start()
 * refuses an occupied port, prepares everything the child needs, forks, then polls until the port
 * answers or the child exits. The destructor kills and reaps the child and waits for the port to
 * be free, so consecutive tests can reuse the fixed port. pid_ and reaped_ decide whether there is
 * still a process to signal.
 */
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

bool portInUse() { return Client(kServicePort).connected(); }

// Defined here alone, so code elsewhere cannot create one, while make_unique can still call the
// public constructor.
struct Service::Started {};

std::expected<std::unique_ptr<Service>, std::string> Service::start(const ServiceOptions& options) {
  if (portInUse()) {
    return std::unexpected("port " + std::to_string(kServicePort) + " already has a listener; stop it first");
  }
  auto p = std::make_unique<Service>(Started{});
  std::string exe = webExecutable().string();
  std::string out = p->logs_.path("stdout");
  std::string err = p->logs_.path("stderr");
  fs::path workdir = options.workdir.empty() ? sourceDir() : options.workdir;

  // The child's environment: ours, with the overrides applied.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  for (const std::string& kv : options.env) {
    std::string name = kv.substr(0, kv.find('='));
    // Comparing through the '=' keeps an override of PATH from also removing PATHEXT.
    std::erase_if(vars, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    // "NAME=" is no longer than the name plus one, so it stops at the removal above.
    if (kv.size() > name.size() + 1) vars.push_back(kv);
  }
  std::vector<char*> envp;
  envp.reserve(vars.size() + 1);
  // These pointers borrow from `vars`, which must not change before execve. Building them before
  // the fork spares the child allocations, which could deadlock if another thread held the heap
  // lock.
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(workdir.c_str()) != 0) _exit(127);
    // Also closes `o` and `e`, whose copies now sit at 1 and 2. It precedes setrlimit because its
    // fallback sweep reads the descriptor limit, and a lowered one would shorten it.
    closeDescriptorsFrom(3);
    if (options.open_files > 0) {
      rlimit lim{options.open_files, options.open_files};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    char* argv[] = {exe.data(), nullptr};
    ::execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  // From here on, an error return destroys `p`, which kills the child if it is still running.
  p->pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked first so that an early exit is reported with its stderr at once instead of after the
    // full deadline.
    if (!p->alive()) {
      return std::unexpected("the service exited at start; stderr: " + p->stderrText());
    }
    if (portInUse()) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("the service did not listen within 10 s; stderr: " + p->stderrText());
}

Service::~Service() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The serving processes die with the first one, a moment later (some
    // may have been forked just before it died); the next test may bind the
    // port only once they all have let go of it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads the socket table instead of connecting, so the wait opens no connections to the dying
    // processes.
    while (listensOn(web::kListenPort) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

bool Service::alive() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Once reaped, the pid may be reused by the system, so the destructor must not signal it.
    reaped_ = true;
    return false;
  }
  return true;
}

std::string Service::stdoutText() const { return readFile(logs_.path() / "stdout"); }
std::string Service::stderrText() const { return readFile(logs_.path() / "stderr"); }

}  // namespace support
