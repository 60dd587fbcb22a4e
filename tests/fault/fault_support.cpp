#include "tests/fault/fault_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fault {
namespace fs = std::filesystem;

bool longRuns() {
  const char* v = std::getenv("KW_FAULT_LONG");
  return v != nullptr && std::string_view(v) == "1";
}

rlim_t raiseOpenFileLimit(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  rlim_t want = std::min(n, lim.rlim_max);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

double seconds(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) / 1000.0;
}

static std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

static bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// /proc

static int countEntries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

ProcessCounts countsOf(pid_t pid) {
  ProcessCounts c;
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  c.fds = countEntries(proc / "fd");
  c.threads = countEntries(proc / "task");
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) c.rss_kb = std::atol(line.c_str() + 6);
  }
  return c;
}

ProcessCounts settledCounts(pid_t pid) {
  ProcessCounts last = countsOf(pid);
  auto stable_since = Clock::now();
  const auto give_up = stable_since + 5s;
  while (Clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
    ProcessCounts now = countsOf(pid);
    if (now.fds != last.fds || now.threads != last.threads) {
      stable_since = Clock::now();
    } else if (Clock::now() - stable_since >= 800ms) {
      return now;
    }
    last = now;
  }
  return last;
}

bool holdsConnectionFrom(pid_t pid, std::uint16_t client_port) {
  // /proc/net/tcp: "sl local_address rem_address st ... uid timeout inode",
  // addresses as hex IPv4 (in memory order) and hex port.
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", 8080);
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
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec).string() == link) return true;
  }
  return false;
}

Sampler::Sampler(std::function<long()> probe, std::chrono::milliseconds every)
    : probe_(std::move(probe)), every_(every) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      long v = probe_();
      {
        std::lock_guard lock(mu_);
        samples_.emplace_back(Clock::now(), v);
      }
      long m = max_.load();
      while (v > m && !max_.compare_exchange_weak(m, v)) {
      }
      std::this_thread::sleep_for(every_);
    }
  });
}

Sampler::~Sampler() { stop(); }

void Sampler::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::pair<Clock::time_point, long>> Sampler::samples() const {
  std::lock_guard lock(mu_);
  return samples_;
}

bool eventually(const std::function<bool()>& condition, Clock::duration limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// ---------------------------------------------------------------------------
// Database

static std::expected<pid_t, std::string> postmasterPid();
static std::vector<pid_t> childrenOf(pid_t parent);

std::expected<SessionCounter, std::string> SessionCounter::open() {
  auto db = e2e::Database::open();
  if (!db) return std::unexpected(db.error());
  auto pm = postmasterPid();
  if (!pm) return std::unexpected(pm.error());
  SessionCounter c(std::move(*db));
  c.postmaster_ = *pm;
  return c;
}

long SessionCounter::processes() {
  if (::kill(postmaster_, 0) != 0) return -1;
  long n = 0;
  for (pid_t child : childrenOf(postmaster_)) {
    std::string cmd = slurp(fs::path("/proc") / std::to_string(child) / "cmdline");
    // A freshly forked server process still carries the postmaster's
    // command line until it has read the client's startup packet.
    if (cmd.rfind("postgres: kalendo ", 0) == 0 || cmd.find("/postgres") != std::string::npos) ++n;
  }
  return n - 1;  // our own session
}

long SessionCounter::count() {
  auto v = query();
  if (!v) {
    // The server may have been restarted under us: one new session.
    auto db = e2e::Database::open();
    if (!db) return -1;
    db_ = std::move(*db);
    v = query();
  }
  return v ? std::atol(v->c_str()) : -1;
}

std::expected<std::string, std::string> SessionCounter::query() {
  return db_.scalar(
      "select count(*) from pg_stat_activity where backend_type = 'client backend' "
      "and coalesce(usename, 'kalendo') = 'kalendo' and pid <> pg_backend_pid()");
}

long SessionCounter::admitted() {
  auto v = db_.scalar(
      "select current_setting('max_connections')::int - current_setting('superuser_reserved_connections')::int");
  return v ? std::atol(v->c_str()) : -1;
}

std::string sqlLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::expected<void, std::string> fillArticles(std::string_view first_day, int days, int per_day) {
  auto db = e2e::Database::open();
  if (!db) return std::unexpected(db.error());
  char sql[1024];
  std::snprintf(sql, sizeof sql,
                "begin; truncate articles;"
                " insert into articles (id, title, content, slug, original_url, source_id, created_at)"
                " select n, 'Vijest broj ' || n, repeat('Sadrzaj clanka ' || n || E'.\\n', 8), 'clanak-' || n,"
                " 'https://www.klix.ba/vijesti/' || n, 1 + n %% 6,"
                " %s::timestamptz + ((n - 1) / %d) * interval '1 day' + ((n - 1) %% %d) * interval '7 minutes'"
                " from generate_series(1, %d) as n; commit;",
                sqlLiteral(std::string(first_day) + " 06:00:00+00").c_str(), per_day, per_day, days * per_day);
  return db->exec(sql);
}

// ---------------------------------------------------------------------------
// ClusterFreeze

static std::expected<pid_t, std::string> postmasterPid() {
  std::string cmd = (e2e::sourceDir() / "scripts/pg-cluster").string() + " pid 2>/dev/null";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return std::unexpected("cannot run scripts/pg-cluster pid");
  char buf[64] = {};
  bool got = std::fgets(buf, sizeof buf, f) != nullptr;
  int rc = ::pclose(f);
  if (!got || rc != 0) return std::unexpected("the database cluster is not running");
  pid_t pid = static_cast<pid_t>(std::atol(buf));
  if (pid <= 0) return std::unexpected(std::string("unexpected postmaster pid: ") + buf);
  return pid;
}

static std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = slurp(e.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold spaces, so start after ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream f(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    f >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  return out;
}

std::expected<std::unique_ptr<ClusterFreeze>, std::string> ClusterFreeze::freeze(std::chrono::seconds at_most) {
  auto pm = postmasterPid();
  if (!pm) return std::unexpected(pm.error());
  std::unique_ptr<ClusterFreeze> f(new ClusterFreeze());
  f->pids_.push_back(*pm);
  for (pid_t c : childrenOf(*pm)) f->pids_.push_back(c);

  // The watchdog first: from here on the cluster thaws whatever happens to us.
  std::string script = "sleep " + std::to_string(at_most.count()) + "; kill -CONT";
  for (pid_t p : f->pids_) {
    script += ' ';
    script += std::to_string(p);
  }
  pid_t w = ::fork();
  if (w < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (w == 0) {
    ::setsid();
    e2e::closeDescriptorsFrom(3);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  f->watchdog_ = w;
  // The postmaster first, so that it starts nothing new while its children stop.
  for (pid_t p : f->pids_) ::kill(p, SIGSTOP);
  return f;
}

void ClusterFreeze::thaw() {
  if (thawed_) return;
  thawed_ = true;
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) ::kill(*it, SIGCONT);
  if (watchdog_ > 0) {
    ::kill(-watchdog_, SIGKILL);
    ::kill(watchdog_, SIGKILL);
    int status = 0;
    ::waitpid(watchdog_, &status, 0);
  }
}

ClusterFreeze::~ClusterFreeze() { thaw(); }

// ---------------------------------------------------------------------------
// Sockets

std::expected<Socket, std::string> Socket::connect(int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  Socket s(fd);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(e2e::kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(std::string("connect: ") + std::strerror(errno));
  }
  return s;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t Socket::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool Socket::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::pair<std::string, bool> Socket::readToClose(Clock::duration limit) {
  std::string got;
  auto end = Clock::now() + limit;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return {got, false};
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return {got, true};
  }
}

// ---------------------------------------------------------------------------
// Responses

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool Response::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

void ResponseParser::reset(bool head_request) {
  head_request_ = head_request;
  state_ = State::reading;
  part_ = Part::head;
  line_.clear();
  left_ = 0;
  body_bytes_ = 0;
  error_.clear();
  resp_ = Response{};
}

void ResponseParser::fail(std::string why) {
  state_ = State::failed;
  error_ = std::move(why);
}

void ResponseParser::keep(std::string_view bytes) {
  body_bytes_ += bytes.size();
  if (resp_.body.size() < body_cap_) {
    resp_.body.append(bytes.substr(0, std::min(bytes.size(), body_cap_ - resp_.body.size())));
  }
}

// Parses the head in line_; decides how the body is framed.
bool ResponseParser::headDone() {
  std::string_view head(line_);
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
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
  if (head_request_ || (s >= 100 && s < 200) || s == 204 || s == 304) {
    state_ = State::done;
    return true;
  }
  if (iequals(resp_.header("Transfer-Encoding"), "chunked")) {
    part_ = Part::chunk_size;
    return true;
  }
  if (resp_.hasHeader("Content-Length")) {
    left_ = std::strtoull(resp_.header("Content-Length").c_str(), nullptr, 10);
    part_ = Part::length;
    if (left_ == 0) state_ = State::done;
    return true;
  }
  part_ = Part::until_close;
  return true;
}

std::size_t ResponseParser::feed(std::string_view data) {
  std::size_t taken = 0;
  while (state_ == State::reading && taken < data.size()) {
    std::string_view rest = data.substr(taken);
    switch (part_) {
      case Part::head: {
        std::size_t before = line_.size();
        line_.append(rest);
        auto end = line_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          if (line_.size() > (1u << 20)) fail("response head too long");
          taken = data.size();
          break;
        }
        taken += end + 4 - before;
        line_.resize(end + 4);
        headDone();
        break;
      }
      case Part::length: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        keep(rest.substr(0, n));
        taken += n;
        left_ -= n;
        if (left_ == 0) state_ = State::done;
        break;
      }
      case Part::until_close:
        keep(rest);
        taken = data.size();
        break;
      case Part::chunk_size:
      case Part::chunk_end:
      case Part::trailer: {
        auto eol = rest.find('\n');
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
        if (part_ == Part::chunk_end) {
          if (!line.empty()) fail("chunk not followed by CRLF");
          part_ = Part::chunk_size;
        } else if (part_ == Part::trailer) {
          if (line.empty()) state_ = State::done;
        } else {
          char* end = nullptr;
          left_ = std::strtoull(line.c_str(), &end, 16);
          if (end == line.c_str() || (*end != '\0' && *end != ';')) {
            fail("bad chunk size: " + line);
            break;
          }
          part_ = left_ == 0 ? Part::trailer : Part::chunk_data;
        }
        break;
      }
      case Part::chunk_data: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        keep(rest.substr(0, n));
        taken += n;
        left_ -= n;
        if (left_ == 0) part_ = Part::chunk_end;
        break;
      }
    }
  }
  return taken;
}

void ResponseParser::eof() {
  if (state_ != State::reading) return;
  if (part_ == Part::until_close) {
    state_ = State::done;
  } else {
    fail("the stream ended inside a response");
  }
}

Responses parseAll(std::string_view raw) {
  Responses out;
  ResponseParser p;
  while (!raw.empty()) {
    p.reset();
    std::size_t n = p.feed(raw);
    raw.remove_prefix(n);
    if (raw.empty()) p.eof();
    if (p.state() != ResponseParser::State::done) {
      out.trailing_garbage = true;
      break;
    }
    out.responses.push_back(std::move(p.response()));
  }
  return out;
}

std::expected<Exchange, std::string> exchange(std::string_view bytes, Clock::duration limit) {
  auto s = Socket::connect();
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
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the service stopped reading; what it answered still counts
      }
    }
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
  Responses all = parseAll(raw);
  ex.responses = std::move(all.responses);
  ex.malformed = all.trailing_garbage;
  return ex;
}

std::expected<Response, std::string> get(std::string_view target, Clock::duration limit) {
  auto s = Socket::connect();
  if (!s) return std::unexpected(s.error());
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";
  if (!s->sendAll(req)) return std::unexpected(std::string("send: ") + std::strerror(errno));
  auto [raw, closed] = s->readToClose(limit);
  if (!closed) return std::unexpected("no end of the answer within the limit; got " + std::to_string(raw.size()) + " bytes");
  ResponseParser p(std::size_t(64) << 20);
  p.reset();
  p.feed(raw);
  p.eof();
  if (p.state() != ResponseParser::State::done) {
    return std::unexpected("unparsable answer (" + p.error() + "): " + raw.substr(0, 200));
  }
  return std::move(p.response());
}

}  // namespace fault
