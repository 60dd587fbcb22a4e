// The test cluster of scripts/pg-cluster (127.0.0.1:5432, database
// kalendoweb, role kalendo) as the tests reach it: the password they share
// with the service, a libpq session for fixtures and checks, a connection
// string for the client layer's own tests, and the cluster script. Each
// object is used from one thread at a time.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct pg_conn;

namespace support {

// The database password the tests and the service share (the environment
// set up by scripts/test), or "" when none is configured.
std::string db_password();

// "host=localhost port=<port> user=kalendo dbname=kalendoweb sslmode=disable"
// with the shared password, quoted, when there is one.
std::string cluster_conninfo(int port = 5432);

// A libpq session as the role kalendo on the test cluster.
class Database {
 public:
  static std::expected<Database, std::string> open();
  // Runs statements; returns the error text of the first failure.
  std::expected<void, std::string> exec(const std::string& sql);
  // The first column of the first row of a query, as text.
  std::expected<std::string, std::string> scalar(const std::string& sql);

 private:
  struct Closer {
    void operator()(pg_conn* c) const noexcept;
  };
  explicit Database(pg_conn* c) : conn_(c) {}
  std::unique_ptr<pg_conn, Closer> conn_;
};

// Runs scripts/pg-cluster with the argument (start, stop, pid); returns its
// exit status.
int cluster(std::string_view command);

}  // namespace support
