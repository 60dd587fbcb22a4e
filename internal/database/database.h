// The connection to the article database: settings, password, Connect.
//
// How a page handler uses the store:
//
//   auto store = database::Connect();        // contacts nothing yet
//   if (!store) { /* 500 with store.error().message */ }
//   store->set_deadline(writeDeadline);       // optional; bounds all database waits
//   auto day = database::ArticlesForDay(*store, date);
//   if (!day) { /* 500 with day.error().message */ }
//   ... *day: the articles ...
//   // the connection closes when `store` goes out of scope
//
// The operations themselves are declared in internal/database/articles.h.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/pg/error.h"
#include "lib/pg/handle.h"

namespace database {

// What went wrong in the store, in words fit to be sent to the client as
// they stand: the database client's or server's own texts, the fixed
// row-read texts, or why the configured password could not be read. Never
// holds the password.
struct Error {
  explicit Error(std::string text) : message(std::move(text)) {}
  // The client layer's error, passed up unchanged.
  explicit Error(const pg::Error& e) : message(e.message) {}

  std::string message;
};

inline constexpr const char* host = "localhost";  // resolved to loopback; reached over TCP
inline constexpr int port = 5432;
inline constexpr const char* user = "kalendo";
inline constexpr const char* dbname = "kalendoweb";

// The request database handle: one per request, used by one thread at a
// time. It holds the connection string and connects on the first statement;
// from then on it owns one connection, closed when the Store is destroyed.
class Store {
 public:
  explicit Store(std::string psqlInfo) : handle_(std::move(psqlInfo)) {}

  // Every database wait of this store gives up once `deadline` passes
  // ("the database did not answer in time"); by default there is none.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { handle_.set_deadline(deadline); }
  // Rows are read under the request's memory lease (pg::Handle::set_memory).
  void set_memory(std::shared_ptr<budget::Lease> lease) { handle_.set_memory(std::move(lease)); }

  pg::Handle& handle() noexcept { return handle_; }

 private:
  pg::Handle handle_;
};

// Opens a request database handle without contacting the server: a server
// that is down or a refused login is the error of the first operation.
// Builds the connection string anew on every call, so a changed password
// takes effect on the next request. Fails only when a configured password
// file cannot be read.
std::expected<Store, Error> Connect();

// The configured password: the content of the file named by
// KALENDOWEB_DB_PASSWORD_FILE (one trailing line feed dropped), else the value
// of KALENDOWEB_DB_PASSWORD; nullopt when neither is set (or both are empty).
// The error names the variable, never the password.
std::expected<std::optional<std::string>, Error> configured_password();

// The connection string "host=%s port=%d user=%s password='%s' dbname=%s
// sslmode=disable" with a backslash before every ' and \ of the password. With
// no password the password keyword is left out, so that libpq's own sources
// (PGPASSWORD, the password file) apply. Holds the secret: never print it.
std::string psql_info(const std::optional<std::string>& password);

}  // namespace database
