/*
 * Turns the environment and the fixed connection settings into a libpq connection string and wraps
 * it in a Store. Connect() passes an error from configured_password() up and otherwise hands the
 * password, or its absence, to psql_info(). Nothing is kept between calls.
 */
#include "internal/database/database.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace database {
namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

std::expected<std::optional<std::string>, Error> configured_password() {
  std::string password;
  if (const char* path = non_empty_env("KALENDOWEB_DB_PASSWORD_FILE")) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path, "rb"));
    if (!f) {
      return std::unexpected(
          Error{std::string("cannot read the file named by KALENDOWEB_DB_PASSWORD_FILE: ") + std::strerror(errno)});
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) password.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    if (std::ferror(f.get())) {
      return std::unexpected(Error{"cannot read the file named by KALENDOWEB_DB_PASSWORD_FILE"});
    }
    // A file ending in "\r\n" keeps its carriage return as part of the password.
    if (!password.empty() && password.back() == '\n') password.pop_back();
  } else if (const char* value = non_empty_env("KALENDOWEB_DB_PASSWORD")) {
    password = value;
  } else {
    return std::nullopt;
  }
  // libpq takes the connection string as a C string, which a NUL would cut short inside the quoted
  // password.
  if (password.find('\0') != std::string::npos) {
    return std::unexpected(Error{"the configured database password contains a NUL byte"});
  }
  return password;
}

std::string psql_info(const std::optional<std::string>& password) {
  std::string info = std::string("host=") + host + " port=" + std::to_string(port) + " user=" + user;
  if (password) {
    info += " password='";
    for (const char c : *password) {
      if (c == '\'' || c == '\\') info += '\\';
      info += c;
    }
    info += '\'';
  }
  info += std::string(" dbname=") + dbname + " sslmode=disable";
  return info;
}

std::expected<Store, Error> Connect() {
  auto password = configured_password();
  if (!password) return std::unexpected(password.error());
  return Store(psql_info(*password));
}

}  // namespace database
