// A prepared statement with positional parameters ($1, $2, ...).
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>

#include "lib/pg/error.h"
#include "lib/pg/param.h"
#include "lib/pg/rows.h"

namespace pg {

// Prepared on the server under a name unique to its handle, without
// parameter types (the server types each parameter from its use), and
// deallocated when the Statement is destroyed (the server's answer is read
// before the destructor returns, under the handle's deadline). It can run any number of
// times; each run's values travel apart from the SQL text, never spliced
// into it. If the handle had to connect anew since, the statement is
// prepared again before it runs. Not thread-safe; must not outlive its Handle.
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

  // Runs the statement and discards any rows; for commands.
  std::expected<void, Error> exec(std::span<const Param> params);
  std::expected<void, Error> exec(std::initializer_list<Param> params) {
    return exec(std::span<const Param>(params.begin(), params.size()));
  }

 private:
  friend class Handle;
  Statement(detail::Session* session, std::string name, std::string sql, int paramCount, uint64_t connectionId);
  void release() noexcept;

  detail::Session* session_ = nullptr;
  std::string name_;
  std::string sql_;
  int param_count_ = 0;
  uint64_t connection_id_ = 0;  // the connection it is prepared on
};

}  // namespace pg
