/*
 * Turns the results of one statement into a cursor that hands over a row at a time and converts
 * its text into typed values. The first result comes in through the constructor; later ones are
 * pulled from the session, which other commands share, so the query id is compared before the
 * session is read. Reaching the end, failing or closing all lead to one place that marks the
 * cursor done and reports the run. Scans read only the current row, so a successful advance has to
 * come first.
 */
#include "lib/pg/rows.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include "lib/pg/session.h"
#include "lib/text/quote.h"

namespace pg {

namespace detail {
void ResultDeleter::operator()(pg_result* r) const noexcept { PQclear(r); }
}  // namespace detail

namespace {

// PostgreSQL gives its built-in types fixed oids, so a column's type can be tested without a
// catalog lookup.
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;

}  // namespace

Rows::Rows(detail::Session* session, uint64_t query_id, detail::ResultPtr first,
           std::chrono::steady_clock::time_point began)
    : session_(session), query_id_(query_id), pending_(std::move(first)), began_(began) {
  if (!pending_) end(false);
}

// Callers check done_ first (the constructor starts with it false), so a run is reported once,
// with the count of rows handed out.
void Rows::end(bool failed) noexcept {
  done_ = true;
  if (session_) session_->statement_ended(failed, began_, rows_);
}

// The source is left done and without a session, so its destructor neither drains the stream that
// now belongs here nor reports the run a second time.
Rows::Rows(Rows&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      query_id_(other.query_id_),
      pending_(std::move(other.pending_)),
      current_(std::move(other.current_)),
      done_(std::exchange(other.done_, true)),
      err_(std::move(other.err_)),
      began_(other.began_),
      rows_(other.rows_) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  // Without this test, self-assignment would close the cursor's own stream.
  if (this != &other) {
    (void)close();
    session_ = std::exchange(other.session_, nullptr);
    query_id_ = other.query_id_;
    pending_ = std::move(other.pending_);
    current_ = std::move(other.current_);
    done_ = std::exchange(other.done_, true);
    err_ = std::move(other.err_);
    began_ = other.began_;
    rows_ = other.rows_;
  }
  return *this;
}

Rows::~Rows() { (void)close(); }

bool Rows::next() {
  current_.reset();
  if (done_) return false;
  // The session raises its id with each command: a cursor holding 7 while the session is at 8
  // would otherwise consume the newer command's results.
  if (!session_ || session_->query_id() != query_id_) {
    err_ = Error{"the rows were closed by a later command"};
    end(true);
    return false;
  }
  detail::ResultPtr r;
  if (pending_) {
    r = std::move(pending_);
  } else {
    auto next = session_->next_result();
    if (!next) {
      err_ = next.error();
      end(true);
      return false;
    }
    r = std::move(*next);
  }
  if (!r) {
    (void)session_->finish();  // the rest of the flight, if any
    end(false);
    return false;
  }
  switch (PQresultStatus(r.get())) {
    case PGRES_SINGLE_TUPLE:
      current_ = std::move(r);
      ++rows_;
      return true;
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
      // The stream ended as it should; what follows is only the end marker.
      if (auto f = session_->finish(); !f) err_ = f.error();
      // An error set on an earlier call would have made done_ true, so err_ can only hold what
      // finish() just returned.
      end(err_.has_value());
      return false;
    default:
      err_ = detail::result_error(r.get());
      (void)session_->finish();
      end(true);
      return false;
  }
}

std::expected<void, Error> Rows::close() {
  current_.reset();
  pending_.reset();
  if (done_) return {};
  if (!session_ || session_->query_id() != query_id_) {
    end(false);
    return {};
  }
  // Unread rows are consumed here so that the connection can take another command; they are not
  // added to rows_.
  auto f = session_->finish();
  end(!f);
  return f;
}

int Rows::columns() const noexcept { return current_ ? PQnfields(current_.get()) : 0; }

std::optional<Error> Rows::check_scan(int count) const {
  if (!current_) return Error{"sql: Scan called without calling Next"};
  const int have = PQnfields(current_.get());
  if (have != count) {
    char text[96];
    std::snprintf(text, sizeof text, "sql: expected %d destination arguments in Scan, not %d", have, count);
    return Error{text};
  }
  return std::nullopt;
}

Error Rows::scan_error(int column, const std::string& reason) const {
  char index[32];
  std::snprintf(index, sizeof index, "%d", column);
  return Error{std::string("sql: Scan error on column index ") + index + ", name " +
               text::quoted(PQfname(current_.get(), column)) + ": " + reason};
}

std::optional<Error> Rows::scan_column(int column, int64_t& dest) const {
  if (PQgetisnull(current_.get(), 0, column)) return scan_error(column, "converting NULL to int is unsupported");
  const char* text = PQgetvalue(current_.get(), 0, column);
  const std::string_view s(text, static_cast<size_t>(PQgetlength(current_.get(), 0, column)));
  int64_t value = 0;
  // Parsing must use up the whole text: "12a" stops at the "a" and is invalid syntax, while
  // "9223372036854775808" is one past the int64_t maximum and out of range. dest changes only on
  // success.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return scan_error(column, "converting " + text::quoted(s) + " to int: value out of range");
  }
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return scan_error(column, "converting " + text::quoted(s) + " to int: invalid syntax");
  }
  dest = value;
  return std::nullopt;
}

// The view points into current_, so it lasts only until the next next() or close(); the string
// scans copy it out at once.
std::expected<std::string_view, Error> Rows::text_column(int column) const {
  if (PQgetisnull(current_.get(), 0, column)) {
    return std::unexpected(scan_error(column, "converting NULL to string is unsupported"));
  }
  return std::string_view(PQgetvalue(current_.get(), 0, column),
                          static_cast<size_t>(PQgetlength(current_.get(), 0, column)));
}

std::optional<Error> Rows::scan_column(int column, std::string& dest) const {
  auto text = text_column(column);
  if (!text) return std::move(text.error());
  dest.assign(*text);
  return std::nullopt;
}

std::optional<Error> Rows::scan_column(int column, std::pmr::string& dest) const {
  auto text = text_column(column);
  if (!text) return std::move(text.error());
  dest.assign(*text);
  return std::nullopt;
}

std::optional<Error> Rows::scan_column(int column, Timestamp& dest) const {
  if (PQgetisnull(current_.get(), 0, column)) return scan_error(column, "converting NULL to time is unsupported");
  const Oid type = PQftype(current_.get(), column);
  // The type is checked before parsing, so a text column that happens to look like a timestamp is
  // still refused.
  if (type != kTimestampOid && type != kTimestampTzOid) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "converting a value of type oid %u to time is unsupported", type);
    return scan_error(column, reason);
  }
  const std::string_view text(PQgetvalue(current_.get(), 0, column),
                              static_cast<size_t>(PQgetlength(current_.get(), 0, column)));
  auto parsed = parse_timestamp(text);
  if (!parsed) return scan_error(column, parsed.error().message);
  if (type == kTimestampTzOid) parsed->zone = local_zone_abbreviation(parsed->seconds, parsed->offset_seconds);
  dest = std::move(*parsed);
  return std::nullopt;
}

}  // namespace pg
