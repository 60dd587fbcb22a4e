// The HTTP layer's own diagnostic lines on standard error, each dated like
// "2006/01/02 15:04:05 http: ..." in local time and written with one write()
// so lines from different threads never interleave. Thread-safe.
#pragma once

namespace http {

// printf-style; the date prefix and the line feed are added.
void diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace http
