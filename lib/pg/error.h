// The error value of the PostgreSQL layer.
#pragma once

#include <string>

namespace pg {

// What went wrong, in words meant to be shown as they stand: libpq's and the
// server's own texts (trailing line feed trimmed), or the fixed scan texts.
struct Error {
  std::string message;
};

// The text of a single-row read that found no row.
inline constexpr const char* kNoRows = "sql: no rows in result set";

}  // namespace pg
