/*
 * Runs the web service as a child process and gives tests the means to talk to it over HTTP, query
 * its database and control the database cluster. WebProcess::start refuses an occupied port, forks
 * the service with its output sent to files, and polls until the port accepts a connection or the
 * child exits. request then opens a fresh connection for each exchange and reads until the service
 * closes it. Operations that can fail at run time mostly return the reason as text in
 * std::expected, and sockets, processes, directories and connections are released by destructors.
 */
#include "tests/e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;

fs::path sourceDir() { return fs::path(KW_SOURCE_DIR); }

// Resolved from the running test binary rather than the working directory, so web must sit beside
// that binary.
fs::path webExecutable() { return fs::read_symlink("/proc/self/exe").parent_path() / "web"; }

// mkdtemp replaces the six X characters in place, so tmpl holds the real name only after the call.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kw-e2e-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions away from the directory, which would stop the removal. The
  // error_code overloads report failures through ec, so they are dropped here instead of being
  // thrown from a destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, std::string_view content) const {
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

static bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative char values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Returns the first match when a header repeats. An absent header and an empty one both give "",
// so use hasHeader to tell them apart.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

namespace {

// A connected socket, closed with the object.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// On failure the descriptor stays in s and is closed by its destructor. The timeouts are set
// before connecting because on Linux the send timeout also bounds connect.
bool connectLoopback(Socket& s) {
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return false;
  timeval tv{20, 0};  // a stuck service fails the test instead of hanging it
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Each round strips a size line, then the data and its CRLF. For "5\r\nhello\r\n0\r\n\r\n" the
// size is 5, seven bytes must remain, "hello" is appended, and the 0 chunk ends the loop. Whatever
// follows the 0 line, such as trailers, is ignored.
std::expected<std::string, std::string> dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::unexpected("chunk size line not terminated");
    size_t size = std::strtoul(std::string(in.substr(0, eol)).c_str(), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (in.size() < size + 2) return std::unexpected("chunk cut short");
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace

std::expected<HttpResponse, std::string> request(std::string_view method, std::string_view target,
                                                 std::string_view body) {
  Socket s;
  if (!connectLoopback(s)) return std::unexpected(std::string("connect: ") + std::strerror(errno));
  // Connection: close matters: the receive loop below takes the end of the stream as the end of
  // the response, and a connection kept open would run into the receive timeout.
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  // send may accept only part of the data, so off tracks what has gone out. MSG_NOSIGNAL makes a
  // closed peer an EPIPE error instead of a SIGPIPE that would kill the test program.
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(s.fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return std::unexpected(std::string("send: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) return std::unexpected(std::string("recv: ") + std::strerror(errno));
    raw.append(buf, static_cast<size_t>(n));
  }
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::unexpected("no complete response head in: " + raw);
  HttpResponse r;
  std::string_view head(raw.data(), head_end);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 200" is 12 characters long, with the status code at offsets 9 to 11.
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/")
    return std::unexpected("bad status line: " + std::string(status_line));
  r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  // eol marks the end of the line before the one to read, at first the status line. It becomes
  // npos on the last header, which is still stored before the loop ends.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::string_view payload(raw.data() + head_end + 4, raw.size() - head_end - 4);
  if (iequals(r.header("Transfer-Encoding"), "chunked")) {
    auto decoded = dechunk(payload);
    if (!decoded) return std::unexpected(decoded.error());
    r.body = std::move(*decoded);
  } else {
    r.body = std::string(payload);
  }
  if (method == "HEAD") r.body.clear();
  return r;
}

bool portInUse() {
  Socket s;
  return connectLoopback(s);
}

// Falls back to closing one by one where close_range fails, for example on a kernel without it.
// With a limit of 1024 and first = 3 that covers 3 to 1023; a limit of 65536 or more, or an
// unknown one, is capped at 65536.
void closeDescriptorsFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0u, 0) == 0) return;
  rlimit lim{};
  int top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
  for (int fd = first; fd < top; ++fd) ::close(fd);
}

std::expected<std::unique_ptr<WebProcess>, std::string> WebProcess::start(const WebOptions& options) {
  // With another listener there, the readiness poll below would succeed at once and the tests
  // would talk to the wrong process.
  if (portInUse()) return std::unexpected("port 8080 already has a listener; stop it first");
  std::unique_ptr<WebProcess> p(new WebProcess());
  std::string exe = webExecutable().string();
  std::string out = (p->logs_.path() / "stdout").string();
  std::string err = (p->logs_.path() / "stderr").string();
  fs::path workdir = options.workdir.empty() ? sourceDir() : options.workdir;

  // The child's environment: ours, with the overrides applied.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  for (const std::string& kv : options.env) {
    // "NAME=value" replaces an inherited variable, while "NAME=" or a bare "NAME" only removes it.
    // Matching includes the equals sign, so overriding A leaves AB alone.
    std::string name = kv.substr(0, kv.find('='));
    std::erase_if(vars, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (kv.size() > name.size() + 1) vars.push_back(kv);
  }
  // These pointers refer into the strings of vars, which must not change until execve has used
  // them.
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  // Paths, environment and working directory are prepared before the fork, because in a child of a
  // threaded process another thread's allocator lock may stay held for good. The child limits
  // itself to system calls and leaves through _exit, which skips the parent's exit handlers and
  // buffered output.
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(workdir.c_str()) != 0) _exit(127);
    // Closes inherited descriptors and the originals of the two log files, whose copies live on as
    // 1 and 2. This comes before the limit is lowered, since the fallback takes its upper bound
    // from the current limit and would miss higher descriptors.
    closeDescriptorsFrom(3);
    if (options.open_files > 0) {
      rlimit lim{options.open_files, options.open_files};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    char* argv[] = {exe.data(), nullptr};
    ::execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  // From here on the destructor owns the child, so the error returns below also kill and reap it
  // if it still runs.
  p->pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Checking for an exit before probing the port reports a failed start at once, with the child's
  // stderr, rather than after the full 10 s. Exit codes 126 and 127 from the child's setup end up
  // here too.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!p->alive()) {
      return std::unexpected("the service exited at start; stderr: " + p->stderrText());
    }
    if (portInUse()) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("the service did not listen within 10 s; stderr: " + p->stderrText());
}

WebProcess::~WebProcess() {
  // Once reaped, the pid may belong to another process, and kill with 0 or a negative pid would
  // signal a whole group. Waiting after the kill leaves no zombie and makes sure the service is
  // gone before the next start.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool WebProcess::alive() {
  if (reaped_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs. When it has exited, this call also reaps it, so
  // reaped_ must be set to keep later calls and the destructor off the pid.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

// A file that cannot be opened reads as empty text.
static std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string WebProcess::stdoutText() const { return slurp(logs_.path() / "stdout"); }
std::string WebProcess::stderrText() const { return slurp(logs_.path() / "stderr"); }

// A nonempty file variable takes precedence, even if reading that file gives nothing. Just one
// trailing newline is removed, so other white space stays part of the password.
std::string dbPassword() {
  if (const char* f = std::getenv("KALENDOWEB_DB_PASSWORD_FILE"); f != nullptr && *f != '\0') {
    std::string s = slurp(f);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  if (const char* p = std::getenv("KALENDOWEB_DB_PASSWORD"); p != nullptr) return p;
  return "";
}

std::expected<Database, std::string> Database::open() {
  // The two arrays run in parallel and both end with a null pointer. password must outlive the
  // connect call, because values points into it.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "connect_timeout", nullptr};
  std::string password = dbPassword();
  const char* values[] = {"127.0.0.1", "5432", "kalendo", password.c_str(), "kalendoweb", "disable", "10", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (c == nullptr) return std::unexpected("out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish, which is required
    // even after a failed connect.
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    return std::unexpected(msg);
  }
  return Database(c);
}

// The source is left with a null connection, which its destructor skips, so PQfinish runs once per
// connection.
Database::Database(Database&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}
Database::~Database() {
  if (conn_ != nullptr) PQfinish(conn_);
}

// Rows are accepted but discarded. The status and message are read before PQclear frees the
// result; a null result from libpq counts as a fatal error with an empty message.
std::expected<void, std::string> Database::exec(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  ExecStatusType st = PQresultStatus(r);
  std::string msg = PQresultErrorMessage(r);
  PQclear(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return std::unexpected(msg);
  return {};
}

// Returns the first column of the first row and ignores the rest. SQL NULL comes back as "", the
// same as empty text, while a statement yielding no row is an error.
std::expected<std::string, std::string> Database::scalar(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) < 1) {
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    return std::unexpected(msg.empty() ? "no rows" : msg);
  }
  std::string v = PQgetvalue(r, 0, 0);
  PQclear(r);
  return v;
}

// Returns the script's exit code: exit 3 arrives from system as status 768 and is unpacked to 3.
// If the shell was ended by a signal or could not be started, the result is -1. A command of
// several words reaches the script as separate arguments.
int cluster(std::string_view command) {
  std::string cmd = (sourceDir() / "scripts/pg-cluster").string() + " " + std::string(command) + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace e2e
