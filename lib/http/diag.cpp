/*
 * Builds a dated line in a fixed stack buffer and sends it to standard error through write_all,
 * which loops until every byte is out or the descriptor fails.
 */
#include "lib/http/diag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace http {

void diag(const char* format, ...) {
  char line[1024];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  int n = static_cast<int>(std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local));
  va_list args;
  va_start(args, format);
  // The size leaves the last byte of the buffer unused, so after a cut message the line feed
  // replaces the terminating NUL and still fits. vsnprintf returns the uncut length, hence the
  // clamp below.
  int m = std::vsnprintf(line + n, sizeof line - n - 1, format, args);
  va_end(args);
  if (m < 0) m = 0;
  std::size_t len = static_cast<std::size_t>(n) + static_cast<std::size_t>(m);
  if (len > sizeof line - 2) len = sizeof line - 2;  // truncated message
  line[len++] = '\n';
  (void)write_all(STDERR_FILENO, std::string_view(line, len));  // nowhere left to report a failure to
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace http
