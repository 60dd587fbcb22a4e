#include "lib/http/prefork.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace http {

namespace {

struct Child {
  pid_t pid = -1;
  int report = -1;  // read end of the pipe the child writes its reason to
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string s;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
  }
}

// In a new child: the reason travels to the parent as one byte, '0' for a
// normal stop or '1' for an error, followed by the error's text.
[[noreturn]] void run_child(const ServeFunction& serve, const ForkHooks& hooks, int report, pid_t parent) {
  // Die with the parent; if it is already gone, the signal will never come.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(1);
  std::string reason;
  try {
    if (hooks.in_child) hooks.in_child();
    auto r = serve();
    reason = r ? std::string("0") : "1" + r.error();
  } catch (const std::exception& e) {
    reason = std::string("1serving process: ") + e.what();
  } catch (...) {
    reason = "1serving process: unknown exception";
  }
  write_all(report, reason);
  // No destructors, no stdio flush: the parent's buffers are not ours.
  _exit(reason[0] == '0' ? 0 : 1);
}

std::string describe_end(pid_t pid, int status) {
  char text[128];
  if (WIFSIGNALED(status)) {
    std::snprintf(text, sizeof text, "serving process %d was killed by signal %d (%s)", static_cast<int>(pid),
                  WTERMSIG(status), strsignal(WTERMSIG(status)));
  } else {
    std::snprintf(text, sizeof text, "serving process %d exited with status %d", static_cast<int>(pid),
                  WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return text;
}

void stop_all(std::vector<Child>& children) {
  for (Child& c : children) {
    if (c.pid > 0) ::kill(c.pid, SIGKILL);
  }
  for (Child& c : children) {
    if (c.pid > 0) {
      int status = 0;
      while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
      c.pid = -1;
    }
    close_fd(c.report);
  }
}

}  // namespace

std::expected<void, std::string> serve_in_processes(unsigned processes, const ServeFunction& serve,
                                                    const ForkHooks& hooks) {
  const pid_t self = ::getpid();
  std::vector<Child> children;
  std::vector<int> write_ends;  // the parent's copies, closed once all are forked
  auto give_up = [&](std::string why) {
    for (int& fd : write_ends) close_fd(fd);
    stop_all(children);
    return std::unexpected(std::move(why));
  };
  // What is buffered now would otherwise be written once per process.
  std::fflush(stdout);
  std::fflush(stderr);
  for (unsigned i = 0; i < std::max(1u, processes); ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return give_up(std::string("serving processes: pipe: ") + std::strerror(errno));
    if (hooks.before) hooks.before();
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      if (hooks.in_parent) hooks.in_parent();
      return give_up(std::string("serving processes: fork: ") + std::strerror(err));
    }
    if (pid == 0) {
      // Only its own write end stays open: a pipe must reach end-of-file
      // when the child that writes it ends.
      ::close(fds[0]);
      for (int fd : write_ends) ::close(fd);
      for (const Child& c : children) ::close(c.report);
      run_child(serve, hooks, fds[1], self);
    }
    if (hooks.in_parent) hooks.in_parent();
    children.push_back(Child{pid, fds[0]});
    write_ends.push_back(fds[1]);
  }
  for (int& fd : write_ends) close_fd(fd);

  // The first child to end ends the service.
  int status = 0;
  pid_t ended;
  for (;;) {
    ended = ::waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      return give_up(std::string("serving processes: wait: ") + std::strerror(errno));
    }
    bool ours = false;
    for (const Child& c : children) ours = ours || c.pid == ended;
    if (ours) break;
  }
  std::string reason;
  for (Child& c : children) {
    if (c.pid != ended) continue;
    reason = read_all(c.report);
    c.pid = -1;
    close_fd(c.report);
  }
  stop_all(children);
  if (reason == "0") return {};
  if (reason.size() > 1 && reason[0] == '1') return std::unexpected(reason.substr(1));
  return std::unexpected(describe_end(ended, status));
}

}  // namespace http
