// The server's request processing over a byte string instead of a socket:
// the same parsing, checks, handler call and response writing, with every
// answer appended to one string. For fuzzing and for tests that need no
// connection. Thread-safe as long as the handler is.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/handler.h"
#include "lib/http/request_reader.h"

namespace http {

// Serves the (possibly pipelined) requests in `input` one after another
// until the input ends or an answer closes the connection, and returns the
// bytes that would have been sent.
std::string serve_bytes(std::string_view input, const Handler& handler, const ReadLimits& limits = {});

}  // namespace http
