// The database handle: one lazily opened libpq connection.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lib/budget/budget.h"
#include "lib/pg/error.h"
#include "lib/pg/statement.h"

namespace pg {

namespace detail {
class Session;
}

// Keeps a keyword/value connection string and opens no connection until the
// first command (prepare or exec); from then on it owns exactly one libpq
// connection, closed by the destructor. Connection errors (a malformed
// string, a server that is down, a refused login) are the error of that
// first command, in libpq's own words. A connection that breaks is dropped;
// the next command connects again.
//
// Deadline: once set, every wait on the server (connecting, preparing,
// running, reading rows) gives up when it passes, with the error
// "the database did not answer in time", and the connection is closed, so a hung or
// stopped server cannot hold the caller. Without one, waits are unbounded.
//
// Text arrives as UTF-8 and timestamps in ISO style whatever the server's
// defaults (the session is switched over when they differ).
//
// Not thread-safe: one thread at a time. Statements and Rows taken from a
// handle must be destroyed before it. Moving a handle keeps them valid; a
// moved-from handle may only be destroyed or assigned to.
class Handle {
 public:
  explicit Handle(std::string conninfo);
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  void set_deadline(std::chrono::steady_clock::time_point deadline);
  void clear_deadline();

  // Rows are read under `lease` (lib/budget): before libpq reads what has
  // arrived, memory for it (counted as many times as it is copied on its
  // way to a page) is taken, waiting for room under the deadline; a wait
  // that outlasts the deadline fails like one for the server, with "no
  // memory was free in time for the rows". The memory is given back when
  // the handle closes. Null: no ceiling.
  void set_memory(std::shared_ptr<budget::Lease> lease);

  // A statement of `sql` with `param_count` untyped positional parameters,
  // after connecting if need be (a connection failure is the error here).
  // The server parses it with its first run (see Statement).
  std::expected<Statement, Error> prepare(std::string_view sql, int param_count);

  // Runs one or more parameterless SQL commands (simple query protocol) and
  // discards their rows; the first failing command's error.
  std::expected<void, Error> exec(std::string_view sql);

  // Whether a connection is open right now.
  bool connected() const noexcept;

  // Whether a connection is open and every answer the server owes on it has
  // been read (nothing in flight, no rows left unread).
  bool idle() const noexcept;

  // A server parameter reported on the open connection ("TimeZone",
  // "server_version"), empty when unknown or not connected.
  std::string parameter(const char* name) const;

 private:
  std::unique_ptr<detail::Session> session_;
};

}  // namespace pg
