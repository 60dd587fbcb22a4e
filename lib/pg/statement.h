// A prepared statement with positional parameters ($1, $2, ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>

#include "lib/pg/error.h"
#include "lib/pg/param.h"
#include "lib/pg/rows.h"

namespace pg {

// A statement of a handle, with a name unique to it and no parameter types
// (the server types each parameter from its use). It is parsed on the
// server together with its first run, in the same round trip (and again
// with the next run if the handle had to connect anew since); a statement
// the server refuses fails that run with the server's own error. It can run
// any number of times; each run's values travel apart from the SQL text,
// never spliced into it. It is deallocated on the server by its last run
// (query_last), whose round trip carries the deallocation too, or else when
// the Statement is destroyed; either way the server's answer is read, under
// the handle's deadline, before the rows of that run are done or the
// destructor returns. Not thread-safe; must not outlive its Handle.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Runs the statement and returns the cursor over its rows (text format).
  // An error of the run before its first row comes back as the error here.
  std::expected<Rows, Error> query(std::span<const Param> params);
  std::expected<Rows, Error> query(std::initializer_list<Param> params) {
    return query(std::span<const Param>(params.begin(), params.size()));
  }

  // Runs the statement for the last time: its deallocation goes with the
  // run, and its answer is read with the end of the rows (at the latest
  // when the Rows are closed or destroyed). Later runs fail with
  // "statement is closed".
  std::expected<Rows, Error> query_last(std::span<const Param> params);
  std::expected<Rows, Error> query_last(std::initializer_list<Param> params) {
    return query_last(std::span<const Param>(params.begin(), params.size()));
  }

  // Runs the statement and discards any rows; for commands.
  std::expected<void, Error> exec(std::span<const Param> params);
  std::expected<void, Error> exec(std::initializer_list<Param> params) {
    return exec(std::span<const Param>(params.begin(), params.size()));
  }

 private:
  friend class Handle;
  Statement(detail::Session* session, std::string name, std::string sql, int param_count, uint64_t connection_id);
  void release() noexcept;
  std::expected<Rows, Error> run(std::span<const Param> params, bool last);
  // The run itself; run() tells the observer when it fails.
  std::expected<Rows, Error> start(std::span<const Param> params, bool last,
                                   std::chrono::steady_clock::time_point began);

  detail::Session* session_ = nullptr;
  std::string name_;
  std::string sql_;
  int param_count_ = 0;
  uint64_t connection_id_ = 0;  // the connection it is parsed on; 0: none yet
  bool closing_ = false;        // its deallocation went with its last run
};

}  // namespace pg
