/*
 * Reads the shared password and uses it in two ways: quoted into a connection string, or passed as
 * a parameter to a libpq session to the cluster. The session's statements run through PQexec,
 * whose results are freed when their owner leaves scope, so error texts are copied into strings
 * first. The cluster script runs through the shell, with its output discarded.
 */
#include "tests/support/database.h"

#include <libpq-fe.h>
#include <sys/wait.h>

#include <cstdlib>

#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace support {

std::string db_password() {
  // A password file wins over the plain variable; a file variable set to an empty string counts as
  // unset.
  if (const char* f = std::getenv("KALENDOWEB_DB_PASSWORD_FILE"); f != nullptr && *f != '\0') {
    std::string s = read_file(f);
    // One final newline is dropped, as text files usually end with one; other whitespace stays
    // part of the password.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  if (const char* p = std::getenv("KALENDOWEB_DB_PASSWORD"); p != nullptr) return p;
  return "";
}

std::string cluster_conninfo(int port) {
  std::string info = "host=localhost port=" + std::to_string(port) + " user=kalendo dbname=kalendoweb sslmode=disable";
  if (const std::string password = db_password(); !password.empty()) {
    info += " password='";
    for (const char c : password) {
      // Inside a quoted conninfo value, a quote or backslash needs a backslash before it: a'b is
      // written a\'b.
      if (c == '\'' || c == '\\') info += '\\';
      info += c;
    }
    info += '\'';
  }
  return info;
}

void Database::Closer::operator()(pg_conn* c) const noexcept { PQfinish(c); }

std::expected<Database, std::string> Database::open() {
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "connect_timeout", nullptr};
  std::string password = db_password();
  const char* values[] = {"127.0.0.1", "5432", "kalendo", password.c_str(), "kalendoweb", "disable", "10", nullptr};
  // libpq pairs keys and values by position up to the null entry. The object owns the connection
  // at once, since a failed one also needs PQfinish.
  Database db(PQconnectdbParams(keys, values, 0));
  if (!db.conn_) return std::unexpected("out of memory");
  if (PQstatus(db.conn_.get()) != CONNECTION_OK) return std::unexpected(std::string(PQerrorMessage(db.conn_.get())));
  return db;
}

namespace {
struct ResultClear {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;
}  // namespace

std::expected<void, std::string> Database::exec(const std::string& sql) {
  Result r(PQexec(conn_.get(), sql.c_str()));
  ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    return std::unexpected(std::string(PQresultErrorMessage(r.get())));
  return {};
}

std::expected<std::string, std::string> Database::scalar(const std::string& sql) {
  Result r(PQexec(conn_.get(), sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) {
    // A query that succeeds without rows has no error text, hence the substitute message.
    std::string msg = PQresultErrorMessage(r.get());
    return std::unexpected(msg.empty() ? "no rows" : msg);
  }
  return std::string(PQgetvalue(r.get(), 0, 0));
}

int cluster(std::string_view command) {
  std::string cmd = (source_dir() / "scripts/pg-cluster").string() + " " + std::string(command) + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code; a shell that did not exit normally gives
  // -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace support
