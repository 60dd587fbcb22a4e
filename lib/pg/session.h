// Internal to lib/pg: the connection state shared by a Handle and the
// Statements and Rows taken from it, and the non-blocking libpq steps; and,
// for the program, the one hook on sessions' lifetime (SessionObserver).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/budget/budget.h"
#include "lib/pg/error.h"
#include "lib/pg/rows.h"

namespace pg {

// How a login (connecting, authenticating, setting the session up) failed:
//   refused  the server could not be reached (nothing listens, the
//            connection was refused or reset before the server answered);
//   auth     the server asked for the password and then ended the login: a
//            wrong password or an unknown role, and also a refusal right
//            after a good password (a database the role may not open);
//   timeout  the deadline passed;
//   other    anything else: the server's refusals before it asked for a
//            password (too many clients, starting up, no pg_hba.conf
//            entry), a malformed connection string, a failure in setting
//            the session up.
enum class LoginFailure : unsigned char { None, Refused, Auth, Timeout, Other };

// What a program may be told of every session's lifetime: `opened` as a
// session is made, `closed` once its connection is gone, with the row data
// it received over its life (bytes); each login as it begins and ends; and
// each statement run (Statement's query, from the run to the end of its
// rows: read to the end, closed, or failed) with how long it took and how
// many rows it gave. All run on the session's own thread and must not
// throw; they see sessions of every thread at once. The last four may be
// null.
struct SessionObserver {
  void (*opened)() noexcept;
  void (*closed)(std::size_t row_bytes) noexcept;
  void (*login_began)() noexcept = nullptr;
  void (*login_ended)(LoginFailure failure, std::chrono::nanoseconds took) noexcept = nullptr;
  void (*statement_ended)(bool failed, std::chrono::nanoseconds took, std::size_t rows) noexcept = nullptr;
};

// Installs the process's observer (null: none, the default, which costs one
// load per session). Meant to be called once at start, before any session
// exists; it is thread-safe all the same, and each session reports to the
// observer it was made under, so that opens and closes always pair. The
// observer must outlive every session made under it.
void set_session_observer(const SessionObserver* observer) noexcept;

}  // namespace pg

namespace pg::detail {

struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

// libpq's message with its trailing line feeds trimmed.
std::string trimmed(const char* message);

// The error a failed result carries (or names its unexpected status).
Error result_error(const PGresult* r);

class Session {
 public:
  explicit Session(std::string conninfo);
  // Closes the connection, then tells the session's observer.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes the connection ready for a new command: finishes a stream left
  // unread, connects when there is no connection (or it broke).
  std::expected<void, Error> ready();

  // Whether a healthy connection is open.
  bool open() const noexcept { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

  // Whether a healthy connection is open with nothing in flight.
  bool idle() const noexcept { return open() && !in_flight_ && flight_size_ == 0; }

  PGconn* conn() const noexcept { return conn_.get(); }
  uint64_t connection_id() const noexcept { return connection_id_; }
  uint64_t query_id() const noexcept { return query_id_; }
  bool deadline_passed() const;

  // After a successful PQsend*: marks a command in flight and flushes it.
  // Returns the new query id.
  std::expected<uint64_t, Error> sent();

  // A flight: several commands sent at once in libpq's pipeline mode, read
  // back in order. begin_flight() enters the mode (the connection must be
  // idle); queued_command() records each command as it is sent, and sync()
  // sends and records a sync; sent() then flushes them all and makes the
  // first command current. Its results come
  // from next_result() as usual, next_command() moves on to the next one,
  // and finish() reads what is left of the current command and drains the
  // rest of the flight (their answers belong to nobody) before leaving
  // pipeline mode, so the connection is idle after it.
  bool begin_flight();
  void queued_command() { queued(Queued::Command); }
  bool sync();
  // Makes the next queued command current; the current one must be read to
  // its end. Returns its query id.
  std::expected<uint64_t, Error> next_command();

  // The next result of the command in flight; nullptr after its last one.
  std::expected<ResultPtr, Error> next_result();

  // Reads the current command's remaining results, leaving the rest of its
  // flight queued; the first failing one's error.
  std::expected<void, Error> end_command();

  // Reads the command's remaining results and the rest of its flight; the
  // first failing result of the command is the error.
  std::expected<void, Error> finish();

  // Sends and completes a parameterless command.
  std::expected<void, Error> exec(std::string_view sql);

  // The connection's error text; drops the connection when it is broken.
  Error failure();

  // Drops the connection and passes `e` through.
  Error lost(Error e);

  std::string next_name() { return "kw_" + std::to_string(++names_); }

  // Tells the observer of a statement run begun at `began`.
  void statement_ended(bool failed, std::chrono::steady_clock::time_point began, std::size_t rows) const noexcept;

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The memory lease rows are read under (see Handle::set_memory).
  std::shared_ptr<budget::Lease> memory;

 private:
  // A login under the observer's eyes; login() is the work, which says how
  // it failed in `failed`.
  std::expected<void, Error> connect();
  std::expected<void, Error> login(LoginFailure& failed);
  std::expected<void, Error> align_session_settings();
  // Waits until the socket is ready for `events`; the events seen.
  std::expected<short, Error> wait(short events);
  std::expected<void, Error> flush();
  // Reads the flight's queued commands and syncs, leaves pipeline mode.
  void drain();
  enum class Queued : unsigned char { Command, Sync };
  void queued(Queued what);
  Queued pop() noexcept;
  // Waits for and takes the next result from libpq.
  std::expected<ResultPtr, Error> take_result();
  // PQconsumeInput under the memory lease; whether libpq's read succeeded.
  std::expected<bool, Error> consume_input();
  void settle_memory() noexcept;

  std::string conninfo_;
  ConnPtr conn_;
  uint64_t connection_id_ = 0;
  uint64_t query_id_ = 0;
  bool in_flight_ = false;  // the current command has results left
  static constexpr int kFlightCapacity = 8;
  Queued flight_[kFlightCapacity] = {};  // sent after the current command, in order
  int flight_head_ = 0;
  int flight_size_ = 0;
  bool flight_overflow_ = false;
  uint64_t names_ = 0;
  std::size_t row_bytes_ = 0;  // row data received over the session's life
  std::size_t charged_ = 0;    // taken from `memory`, given back on closing
  std::size_t largest_row_ = 0;
  const SessionObserver* observer_;
};

}  // namespace pg::detail
