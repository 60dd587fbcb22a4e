// A cursor over the rows of one statement run, streamed row by row.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>

#include "lib/pg/error.h"
#include "lib/pg/timestamp.h"

struct pg_result;

namespace pg {

namespace detail {
class Session;
struct ResultDeleter {
  void operator()(pg_result* r) const noexcept;
};
using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;
}  // namespace detail

// Rows arrive one at a time from the server (libpq's single-row mode), so a
// failure in the middle of the stream is seen as an error instead of a short
// result. Usage:
//
//   while (rows.next()) { if (auto r = rows.scan(a, b); !r) ...; }
//   if (rows.err()) ...;          // the stream failed before its end
//
// Scans read the current row's text values into int64_t, std::string or
// Timestamp destinations, failing with "sql: Scan error on column index %d,
// name %q: <reason>" at the first column that does not fit. A NULL's reason
// is "converting NULL to int|string|time is unsupported". Timestamps come
// from `timestamp` and `timestamptz` columns only; a `timestamptz` value
// gets the host's local zone abbreviation when it agrees on the offset
// (see local_zone_abbreviation). Destroying (or
// close()-ing) the cursor reads and discards what is left of the stream.
// Not thread-safe; it must not outlive the Handle it came from, and while it
// is open the handle runs no other command (one that does ends it first).
class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Moves to the next row; false at the end of the rows or on failure.
  bool next();

  // The failure that ended the stream early, if any.
  const std::optional<Error>& err() const noexcept { return err_; }

  // Reads the current row, one destination per column, in column order.
  template <class... Dest>
  std::expected<void, Error> scan(Dest&... dest) const {
    if (auto e = check_scan(static_cast<int>(sizeof...(Dest)))) return std::unexpected(std::move(*e));
    std::optional<Error> failed;
    int column = 0;
    ((failed ? void() : void(failed = scan_column(column++, dest))), ...);
    if (failed) return std::unexpected(std::move(*failed));
    return {};
  }

  // Reads exactly one row: the stream's error, or "sql: no rows in result
  // set" when there is no row; then the scan; then closes the cursor, whose
  // own failure is returned too.
  template <class... Dest>
  std::expected<void, Error> scan_single(Dest&... dest) {
    if (!next()) return std::unexpected(err_ ? *err_ : Error{kNoRows});
    if (auto r = scan(dest...); !r) {
      close();
      return r;
    }
    return close();
  }

  // Reads and discards the rest of the stream; its failure, if any.
  std::expected<void, Error> close();

  // Number of columns of the current row (0 before the first row).
  int columns() const noexcept;

 private:
  friend class Statement;
  Rows(detail::Session* session, uint64_t query_id, detail::ResultPtr first,
       std::chrono::steady_clock::time_point began);
  // The stream is over: done_, and the session's observer told.
  void end(bool failed) noexcept;

  std::optional<Error> check_scan(int count) const;
  std::optional<Error> scan_column(int column, int64_t& dest) const;
  std::optional<Error> scan_column(int column, std::string& dest) const;
  std::optional<Error> scan_column(int column, std::pmr::string& dest) const;
  // The current row's text in `column`; an error for NULL.
  std::expected<std::string_view, Error> text_column(int column) const;
  std::optional<Error> scan_column(int column, Timestamp& dest) const;
  Error scan_error(int column, const std::string& reason) const;

  detail::Session* session_ = nullptr;
  uint64_t query_id_ = 0;
  detail::ResultPtr pending_;  // the first result, read when the statement ran
  detail::ResultPtr current_;  // the current row
  bool done_ = false;
  std::optional<Error> err_;
  std::chrono::steady_clock::time_point began_{};  // when the statement ran
  std::size_t rows_ = 0;                           // rows read so far
};

}  // namespace pg
