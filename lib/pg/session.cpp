#include "lib/pg/session.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace pg::detail {

namespace {
constexpr const char* kDeadlineExceeded = "the database did not answer in time";
constexpr const char* kNoMemory = "no memory was free in time for the rows";
// What arrives from the server lives, while it is read, in libpq's input
// buffer, in the result made from it and in the reader's copy of its
// values: each byte read is counted that many times, until its row is in.
constexpr std::size_t kCopiesOfEachByte = 3;
// Then only the copy stays, but libpq's buffer and the current result stay
// as large as the largest row so far (Session::settle_memory).
constexpr std::size_t kLiveCopiesOfTheLargestRow = 2;
// The receive buffer of a connection read under a memory lease.
constexpr std::size_t kReceiveBuffer = 256 << 10;
constexpr const char* kOutOfStep = "the database connection is out of step";

// Server notices are not errors and must not reach the process's stderr.
void ignore_notice(void*, const char*) {}

std::atomic<const SessionObserver*> observer{nullptr};
}  // namespace

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Error result_error(const PGresult* r) {
  std::string m = trimmed(PQresultErrorMessage(r));
  if (m.empty()) m = std::string("unexpected result from the database: ") + PQresStatus(PQresultStatus(r));
  return Error{std::move(m)};
}

Session::Session(std::string conninfo)
    : conninfo_(std::move(conninfo)), observer_(observer.load(std::memory_order_acquire)) {
  if (observer_) observer_->opened();
}

Session::~Session() {
  conn_.reset();
  if (memory) memory->give(charged_);
  if (observer_) observer_->closed(row_bytes_);
}

bool Session::deadline_passed() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }

// Clears the flight state along with the connection, so that ready() finds nothing to drain and
// reconnects. query_id_ is kept, so ids go on rising across connections. Text from PQerrorMessage
// must be copied into `e` beforehand, because it belongs to the connection freed here.
Error Session::lost(Error e) {
  conn_.reset();
  in_flight_ = false;
  flight_head_ = flight_size_ = 0;
  flight_overflow_ = false;
  return e;
}

Error Session::failure() {
  Error e{conn_ ? trimmed(PQerrorMessage(conn_.get())) : std::string("no connection to the database")};
  if (e.message.empty()) e.message = "the database connection failed";
  if (conn_ && PQstatus(conn_.get()) == CONNECTION_BAD) return lost(std::move(e));
  return e;
}

std::expected<short, Error> Session::wait(short events) {
  const int fd = PQsocket(conn_.get());
  if (fd < 0) return std::unexpected(failure());
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return std::unexpected(lost(Error{kDeadlineExceeded}));
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(lost(Error{std::string("poll on the database socket: ") + std::strerror(errno)}));
    }
    if (n > 0) return p.revents;
    // Timed out: the loop head reports it.
  }
}

void Session::statement_ended(bool failed, std::chrono::steady_clock::time_point began,
                              std::size_t rows) const noexcept {
  if (observer_ && observer_->statement_ended) {
    observer_->statement_ended(failed, std::chrono::steady_clock::now() - began, rows);
  }
}

std::expected<void, Error> Session::connect() {
  const bool told = observer_ && observer_->login_ended;
  const auto began = std::chrono::steady_clock::now();
  if (observer_ && observer_->login_began) observer_->login_began();
  LoginFailure failure = LoginFailure::Other;
  auto r = login(failure);
  if (told) observer_->login_ended(r ? LoginFailure::None : failure, std::chrono::steady_clock::now() - began);
  return r;
}

namespace {

// Why PQconnectPoll failed, as far as libpq tells: the server's error code
// stays inside libpq (its text, in the server's language, is all a failed
// login gives back), so the kinds are told apart by how far the login got.
// `reached` is the connection's status before the failing poll.
LoginFailure failed_login(PGconn* conn, ConnStatusType reached) {
  if (PQconnectionUsedPassword(conn)) return LoginFailure::Auth;
  if (reached == CONNECTION_STARTED || reached == CONNECTION_MADE || reached == CONNECTION_NEEDED) {
    return LoginFailure::Refused;
  }
  return LoginFailure::Other;
}

LoginFailure failed_wait(const Error& e) {
  return e.message == kDeadlineExceeded ? LoginFailure::Timeout : LoginFailure::Other;
}

}  // namespace

std::expected<void, Error> Session::login(LoginFailure& failed) {
  failed = LoginFailure::Timeout;
  if (deadline_passed()) return std::unexpected(Error{kDeadlineExceeded});
  failed = LoginFailure::Other;
  conn_.reset(PQconnectStart(conninfo_.c_str()));
  if (!conn_) return std::unexpected(Error{"out of memory opening a database connection"});
  if (PQstatus(conn_.get()) == CONNECTION_BAD) return std::unexpected(failure());
  PQsetNoticeProcessor(conn_.get(), ignore_notice, nullptr);
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  ConnStatusType reached = PQstatus(conn_.get());
  for (;;) {
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) {
      Error e{trimmed(PQerrorMessage(conn_.get()))};
      failed = failed_login(conn_.get(), reached);
      return std::unexpected(lost(std::move(e)));
    }
    auto w = wait(status == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    if (!w) {
      failed = failed_wait(w.error());
      return std::unexpected(w.error());
    }
    reached = PQstatus(conn_.get());
    status = PQconnectPoll(conn_.get());
  }
  if (PQsetnonblocking(conn_.get(), 1) != 0) return std::unexpected(lost(Error{trimmed(PQerrorMessage(conn_.get()))}));
  if (memory) {
    // Under a memory lease, what waits on the socket is what one read of
    // libpq's may take, and what is taken from the lease before it: a
    // small receive buffer keeps that to a fraction of a megabyte, at no
    // cost to throughput on the loopback.
    const int size = static_cast<int>(kReceiveBuffer);
    (void)setsockopt(PQsocket(conn_.get()), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ++connection_id_;
  in_flight_ = false;
  flight_head_ = flight_size_ = 0;
  flight_overflow_ = false;
  auto aligned = align_session_settings();
  if (!aligned) failed = failed_wait(aligned.error());
  return aligned;
}

// The text readers expect ISO timestamps and UTF-8; a server or environment
// default that differs (PGDATESTYLE, PGCLIENTENCODING, the server's
// configuration) is overridden for this session only.
std::expected<void, Error> Session::align_session_settings() {
  std::string set;
  const char* date_style = PQparameterStatus(conn_.get(), "DateStyle");
  if (!date_style || std::strncmp(date_style, "ISO", 3) != 0) set += "set DateStyle to ISO;";
  const char* encoding = PQparameterStatus(conn_.get(), "client_encoding");
  if (!encoding || std::strcmp(encoding, "UTF8") != 0) set += "set client_encoding to 'UTF8';";
  if (set.empty()) return {};
  return exec(set);
}

std::expected<void, Error> Session::ready() {
  if (in_flight_ || flight_size_ > 0) {
    // A stream that was left unread; its failure belongs to its reader.
    (void)finish();
  }
  // Checked after finish(), which may itself have dropped the connection.
  if (open()) return {};
  conn_.reset();
  return connect();
}

std::expected<void, Error> Session::flush() {
  for (;;) {
    const int r = PQflush(conn_.get());
    if (r == 0) return {};
    if (r < 0) return std::unexpected(lost(Error{trimmed(PQerrorMessage(conn_.get()))}));
    auto seen = wait(POLLIN | POLLOUT);
    if (!seen) return std::unexpected(seen.error());
    if ((*seen & POLLIN) && !PQconsumeInput(conn_.get())) {
      return std::unexpected(lost(Error{trimmed(PQerrorMessage(conn_.get()))}));
    }
  }
}

bool Session::begin_flight() {
  if (!PQenterPipelineMode(conn_.get())) return false;
  flight_head_ = flight_size_ = 0;
  flight_overflow_ = false;
  return true;
}

// Entries are written at index flight_size_, which is the tail only while flight_head_ is 0, so a
// flight must be queued in full before its first pop(). A ninth entry is not stored; it sets the
// overflow flag, which makes sent() fail.
void Session::queued(Queued what) {
  if (flight_size_ == kFlightCapacity) {
    flight_overflow_ = true;
    return;
  }
  flight_[flight_size_++] = what;
}

bool Session::sync() {
  if (!PQpipelineSync(conn_.get())) return false;
  queued(Queued::Sync);
  return true;
}

// The queue must not be empty. Once it runs empty the head returns to 0.
Session::Queued Session::pop() noexcept {
  const Queued q = flight_[flight_head_++];
  if (--flight_size_ == 0) flight_head_ = 0;
  return q;
}

std::expected<uint64_t, Error> Session::sent() {
  if (flight_overflow_) return std::unexpected(lost(Error{kOutOfStep}));
  if (flight_size_ > 0 && pop() != Queued::Command) return std::unexpected(lost(Error{kOutOfStep}));
  in_flight_ = true;
  ++query_id_;
  if (auto f = flush(); !f) return std::unexpected(f.error());
  return query_id_;
}

std::expected<uint64_t, Error> Session::next_command() {
  if (in_flight_ || flight_size_ == 0 || flight_[flight_head_] != Queued::Command) {
    return std::unexpected(lost(Error{kOutOfStep}));
  }
  (void)pop();
  in_flight_ = true;
  return ++query_id_;
}

namespace {

std::size_t unread_bytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// How many bytes the process has read from the TCP socket so far: what the
// kernel received less what still waits (read in that order, so that a
// byte arriving in between counts as read, never the other way round).
std::optional<std::uint64_t> bytes_read(int fd) {
  const std::size_t unread = unread_bytes(fd);
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received - unread;
}

}  // namespace

// Reads what has arrived into libpq, having taken memory for it first:
// for what waits on the socket now, waiting for room under the deadline;
// once read, the count is set to what libpq really took.
std::expected<bool, Error> Session::consume_input() {
  const int fd = PQsocket(conn_.get());
  if (!memory || fd < 0) return PQconsumeInput(conn_.get()) != 0;
  const std::optional<std::uint64_t> before = bytes_read(fd);
  const std::size_t waiting = unread_bytes(fd);
  const std::size_t reserved = waiting * kCopiesOfEachByte;
  if (!memory->take(reserved, deadline.value_or(std::chrono::steady_clock::time_point::max()))) {
    return std::unexpected(lost(Error{kNoMemory}));
  }
  const bool ok = PQconsumeInput(conn_.get()) != 0;
  const std::optional<std::uint64_t> after = bytes_read(fd);
  std::size_t read = 0;
  if (before && after && *after >= *before) {
    read = static_cast<std::size_t>(*after - *before);
  } else {
    const std::size_t left = unread_bytes(fd);
    read = waiting > left ? waiting - left : 0;
  }
  const std::size_t used = read * kCopiesOfEachByte;
  if (used > reserved) memory->add(used - reserved);
  if (used < reserved) memory->give(reserved - used);
  charged_ += used;
  return ok;
}

std::expected<ResultPtr, Error> Session::take_result() {
  while (PQisBusy(conn_.get())) {
    auto seen = wait(POLLIN);
    if (!seen) return std::unexpected(seen.error());
    auto consumed = consume_input();
    if (!consumed) return std::unexpected(consumed.error());
    if (!*consumed) {
      // The server is gone; libpq may still hold the error it sent first.
      if (!PQisBusy(conn_.get())) break;
      return std::unexpected(lost(Error{trimmed(PQerrorMessage(conn_.get()))}));
    }
  }
  return ResultPtr(PQgetResult(conn_.get()));
}

// Once a row is in, what its bytes still take is the reader's copy of its
// values, while libpq's buffer and one result stay as large as the largest
// row: the count taken while reading comes down to that.
void Session::settle_memory() noexcept {
  if (!memory) return;
  // In steps of a megabyte at least, not one for every small row.
  constexpr std::size_t kStep = std::size_t(1) << 20;
  const std::size_t settled = row_bytes_ + kLiveCopiesOfTheLargestRow * largest_row_;
  if (charged_ <= settled + kStep) return;
  memory->give(charged_ - settled);
  charged_ = settled;
}

std::expected<ResultPtr, Error> Session::next_result() {
  if (!conn_ || !in_flight_) return ResultPtr{};
  auto taken = take_result();
  if (!taken) return taken;
  ResultPtr r = std::move(*taken);
  if (r && PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
    std::size_t row = 0;
    for (int c = 0, n = PQnfields(r.get()); c < n; ++c) row += static_cast<std::size_t>(PQgetlength(r.get(), 0, c));
    row_bytes_ += row;
    largest_row_ = std::max(largest_row_, row);
    settle_memory();
  }
  if (!r) {
    in_flight_ = false;
    if (PQstatus(conn_.get()) == CONNECTION_BAD) (void)lost(Error{});
  }
  return r;
}

std::expected<void, Error> Session::end_command() {
  std::optional<Error> first;
  for (;;) {
    auto r = next_result();
    if (!r) return std::unexpected(first ? *first : r.error());
    if (!*r) break;
    const ExecStatusType status = PQresultStatus(r->get());
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      // Copying is not spoken here; the connection cannot be brought back in step.
      return std::unexpected(lost(Error{"COPY is not supported on this connection"}));
    }
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
      if (!first) first = result_error(r->get());
    }
  }
  if (first) return std::unexpected(*first);
  return {};
}

void Session::drain() {
  while (conn_ && flight_size_ > 0) {
    if (pop() == Queued::Command) {
      in_flight_ = true;
      (void)end_command();
      continue;
    }
    auto r = take_result();
    if (!r) return;  // the connection is gone with the rest of the flight
    if (!*r || PQresultStatus(r->get()) != PGRES_PIPELINE_SYNC) {
      (void)lost(Error{kOutOfStep});
      return;
    }
  }
  if (conn_ && PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF && !PQexitPipelineMode(conn_.get())) {
    (void)lost(Error{kOutOfStep});
  }
}

std::expected<void, Error> Session::finish() {
  auto r = end_command();
  // Runs even when the command failed, so that the rest of its flight is not left for the next
  // command to read.
  drain();
  return r;
}

std::expected<void, Error> Session::exec(std::string_view sql) {
  const std::string text(sql);
  if (!PQsendQuery(conn_.get(), text.c_str())) return std::unexpected(failure());
  if (auto s = sent(); !s) return std::unexpected(s.error());
  return finish();
}

}  // namespace pg::detail

namespace pg {

void set_session_observer(const SessionObserver* o) noexcept { detail::observer.store(o, std::memory_order_release); }

}  // namespace pg
