#include "tests/support/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

int count_entries(const fs::path& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] != '.') ++n;
  }
  return n;
}

long resident_kib(const fs::path& status_file) {
  std::ifstream status(status_file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

// The process and its children.
std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child;
    while (children >> child) tree.push_back(child);
  }
  return tree;
}

ProcessCounts counts_of(pid_t pid) {
  ProcessCounts c{0, 0, 0, 0};
  for (pid_t p : process_tree(pid)) {
    const fs::path proc = fs::path("/proc") / std::to_string(p);
    const int fds = count_entries(proc / "fd");
    const int threads = count_entries(proc / "task");
    if (fds < 0 || threads < 0) {
      if (p == pid) return ProcessCounts{};
      continue;  // a child that just ended
    }
    c.fds += fds;
    c.threads += threads;
    ++c.processes;
    const long rss = resident_kib(proc / "status");
    if (rss > 0) c.rss_kb += rss;
  }
  return c;
}

ProcessCounts settled_counts(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  ProcessCounts last = counts_of(pid);
  auto stable_since = Clock::now();
  const auto give_up = stable_since + 5s;
  while (Clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
    ProcessCounts now = counts_of(pid);
    if (now.fds != last.fds || now.threads != last.threads) {
      stable_since = Clock::now();
    } else if (Clock::now() - stable_since >= 800ms) {
      return now;
    }
    last = now;
  }
  return last;
}

bool listens_on(std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, loc, rem, st;
    f >> sl >> loc >> rem >> st;
    if (loc == local && st == "0A") return true;
  }
  return false;
}

long rss_kib() { return resident_kib("/proc/self/status"); }

int thread_count() { return count_entries("/proc/self/task"); }

bool holds_connection_from(pid_t pid, std::uint16_t server_port, std::uint16_t client_port) {
  // /proc/net/tcp: "sl local_address rem_address st ... uid timeout inode",
  // addresses as hex IPv4 (in memory order) and hex port.
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", server_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", client_port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::string inode;
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, ino;
    f >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> ino;
    if (loc == local && rem == remote && ino != "0") {
      inode = ino;
      break;
    }
  }
  if (inode.empty()) return false;
  const std::string link = "socket:[" + inode + "]";
  for (pid_t p : process_tree(pid)) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(p) / "fd", ec)) {
      std::error_code lec;
      if (fs::read_symlink(e.path(), lec).string() == link) return true;
    }
  }
  return false;
}

void close_descriptors_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0u, 0) == 0) return;
  rlimit lim{};
  int top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
  for (int fd = first; fd < top; ++fd) ::close(fd);
}

}  // namespace support
