// For tests that expect libpq's own text when a connection to "localhost"
// fails. libpq tries every address the name resolves to, in the resolver's
// order, and writes one entry per attempt; how many there are depends on
// the host (127.0.0.1 only, or ::1 and 127.0.0.1 on a stock Debian hosts
// file). Used by tests only.
#pragma once

#include <string>
#include <string_view>

namespace support {

// The error libpq reports for "host=localhost port=`port`", derived from
// this host right now: each address that refuses a TCP connection adds its
// failure, and the first address that accepts one ends the text with
// `server_error` (the server's words, e.g. "FATAL:  database ... does not
// exist"). No trailing line feed, as the handle reports it.
std::string localhost_failure(int port, std::string_view server_error = {});

}  // namespace support
