/*
 * Matches argv against two exact options and answers from text fixed at compile time, so main can
 * return the status before it installs any process-wide policy or opens a socket.
 */
#include "cmd/web/command_line.h"

#include <cstdio>
#include <string_view>

#include "kalendoweb/version.h"

namespace web {
namespace {

// Addresses and ports are spelled out by hand here, so a change to those in settings.h must be
// repeated in this text.
constexpr const char* kUsage =
    "usage: kalendoweb [--help | --version]\n"
    "\n"
    "Serves the news archive over HTTP on 127.0.0.1:8080 (or on the socket\n"
    "systemd passes), reading the articles table of database kalendoweb as\n"
    "user kalendo on localhost:5432. Runs in the foreground until SIGTERM or\n"
    "SIGINT; takes no arguments. Metrics (Prometheus text format): GET\n"
    "/metrics on 127.0.0.1:9180.\n"
    "\n"
    "Templates: ./web/tpl/*.html, then ./web/data/*.html, relative to the\n"
    "working directory (the package's: /usr/share/kalendoweb).\n"
    "\n"
    "Environment:\n"
    "  KALENDOWEB_DB_PASSWORD_FILE  file holding the database password\n"
    "  KALENDOWEB_DB_PASSWORD       the password itself (the file wins)\n"
    "\n"
    "  --help     print this and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "See kalendoweb(8).\n";

}  // namespace

std::optional<int> handle_command_line(int argc, char** argv) {
  // Also covers an argc of 0, so argv[1] is read only when it exists.
  if (argc < 2) return std::nullopt;
  const std::string_view arg = argv[1];
  // The exact count makes "--help --version" (argc 3) a usage error with status 2.
  if (argc == 2 && arg == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    // Literal concatenation needs KALENDOWEB_VERSION to be a string literal macro.
    std::fputs("kalendoweb " KALENDOWEB_VERSION "\n", stdout);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace web
