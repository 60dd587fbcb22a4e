#include "lib/pg/statement.h"

#include <utility>
#include <vector>

#include "lib/pg/session.h"

namespace pg {

Statement::Statement(detail::Session* session, std::string name, std::string sql, int param_count,
                     uint64_t connection_id)
    : session_(session),
      name_(std::move(name)),
      sql_(std::move(sql)),
      param_count_(param_count),
      connection_id_(connection_id) {}

Statement::Statement(Statement&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      name_(std::move(other.name_)),
      sql_(std::move(other.sql_)),
      param_count_(other.param_count_),
      connection_id_(other.connection_id_),
      closing_(other.closing_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::exchange(other.session_, nullptr);
    name_ = std::move(other.name_);
    sql_ = std::move(other.sql_);
    param_count_ = other.param_count_;
    connection_id_ = other.connection_id_;
    closing_ = other.closing_;
  }
  return *this;
}

Statement::~Statement() { release(); }

// Deallocates on the connection it was parsed on, unless its last run did,
// and reads the server's answer (under the handle's deadline), so the
// connection is idle again when the statement is gone: a handle closed right
// after closes an idle connection, which a session pooler in front of the
// server can hand on. A closed connection has taken the statement along, and
// a passed deadline forbids further waits.
void Statement::release() noexcept {
  detail::Session* s = std::exchange(session_, nullptr);
  if (!s || !s->open() || s->connection_id() != connection_id_ || s->deadline_passed()) return;
  (void)s->finish();  // a stream left unread, if any, and the rest of its flight
  if (closing_ || !s->open() || s->connection_id() != connection_id_) return;
  // A failure here has nobody to report to; a broken connection is dropped.
  (void)s->exec("deallocate " + name_);
}

std::expected<Rows, Error> Statement::query(std::span<const Param> params) { return run(params, false); }

std::expected<Rows, Error> Statement::query_last(std::span<const Param> params) { return run(params, true); }

// A run is one round trip. Its first on a connection sends the parse ahead
// of it; the last sends the deallocation after it, behind a sync of its own,
// so that a failed run still deallocates. Both make a pipeline-mode flight.
std::expected<Rows, Error> Statement::run(std::span<const Param> params, bool last) {
  if (!session_ || closing_) return std::unexpected(Error{"statement is closed"});
  const auto began = std::chrono::steady_clock::now();
  auto rows = start(params, last, began);
  if (!rows) session_->statement_ended(true, began, 0);
  return rows;
}

std::expected<Rows, Error> Statement::start(std::span<const Param> params, bool last,
                                            std::chrono::steady_clock::time_point began) {
  if (auto r = session_->ready(); !r) return std::unexpected(r.error());
  const bool parse = session_->connection_id() != connection_id_;
  const bool flight = parse || last;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  values.reserve(params.size());
  bool whole = false;
  for (const Param& p : params) {
    values.push_back(p.text() ? p.text()->c_str() : nullptr);
    lengths.push_back(p.text() ? static_cast<int>(p.text()->size()) : 0);
    const bool nul = p.text() && p.text()->find('\0') != std::string::npos;
    formats.push_back(nul ? 1 : 0);
    whole = whole || nul;
  }
  PGconn* conn = session_->conn();
  // A send that fails part-way leaves the flight unknown: the connection goes.
  auto failed = [this] { return std::unexpected(session_->lost(session_->failure())); };
  if (flight && !session_->begin_flight()) return failed();
  if (parse) {
    if (!PQsendPrepare(conn, name_.c_str(), sql_.c_str(), param_count_, nullptr)) return failed();
    session_->queued_command();
  }
  // libpq reads a text-format value only up to its first NUL byte, so a
  // value holding one would be compared cut short. Such a value is sent in
  // binary format, whole, and the server judges it (its text types refuse
  // the NUL byte) instead of matching the shorter value.
  if (!PQsendQueryPrepared(conn, name_.c_str(), static_cast<int>(values.size()), values.data(),
                           whole ? lengths.data() : nullptr, whole ? formats.data() : nullptr, 0)) {
    return failed();
  }
  if (flight) {
    session_->queued_command();
    if (!session_->sync()) return failed();
  }
  if (last) {
    const std::string deallocate = "deallocate " + name_;
    if (!PQsendQueryParams(conn, deallocate.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) return failed();
    session_->queued_command();
    if (!session_->sync()) return failed();
    closing_ = true;
  }
  // Single-row mode is chosen for the run before its first result is taken:
  // right after the send, or once the parse's answer has been read.
  bool single_rows = parse || PQsetSingleRowMode(conn) == 1;
  auto id = session_->sent();
  if (!id) return std::unexpected(id.error());
  if (parse) {
    if (auto parsed = session_->end_command(); !parsed) {
      (void)session_->finish();
      return std::unexpected(parsed.error());
    }
    id = session_->next_command();
    if (!id) return std::unexpected(id.error());
    single_rows = PQsetSingleRowMode(conn) == 1;
    connection_id_ = session_->connection_id();
  }
  if (!single_rows) {
    (void)session_->finish();
    return std::unexpected(Error{"cannot stream the rows of the statement"});
  }
  auto first = session_->next_result();
  if (!first) return std::unexpected(first.error());
  if (*first) {
    const ExecStatusType status = PQresultStatus(first->get());
    if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      Error e = detail::result_error(first->get());
      (void)session_->finish();
      return std::unexpected(std::move(e));
    }
  }
  return Rows(session_, *id, std::move(*first), began);
}

std::expected<void, Error> Statement::exec(std::span<const Param> params) {
  auto rows = query(params);
  if (!rows) return std::unexpected(rows.error());
  return rows->close();
}

}  // namespace pg
