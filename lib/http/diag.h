// Diagnostic lines on standard error, each dated like
// "2006/01/02 15:04:05 http: ..." in local time and written with one write()
// where the kernel takes it whole, so lines from different threads do not
// interleave; and the whole-buffer write they are sent with. Thread-safe.
#pragma once

#include <string_view>

namespace http {

// printf-style; the date prefix and the line feed are added. A message too
// long for one line is cut.
void diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes all of `bytes` to descriptor `fd`, going on after short and
// interrupted writes. False when the descriptor fails (nothing more is tried).
bool write_all(int fd, std::string_view bytes);

}  // namespace http
