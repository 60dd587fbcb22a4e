// One request from "read" to "answered", shared by every transport (the
// socket server's network and worker threads, and serve_bytes): the
// server's own answers, then the handler and the completion of its
// response. Thread-safe as long as the handler is.
#pragma once

#include <atomic>
#include <string_view>

#include "lib/http/handler.h"
#include "lib/http/request_reader.h"
#include "lib/http/response.h"

namespace http {

// Answers a completely read request: "OPTIONS *" by the server itself,
// anything else by `handler`. Returns whether the connection may carry
// another request; once `*closing` is set (by the time the answer's head
// goes out) the answer says that it ends the connection, whatever the
// request asked. An exception escaping the handler is reported on stderr
// and ends the connection. When given, *answered receives the answer's
// status (left alone when the handler failed) and the request's route.
struct Answered {
  int status = 0;
  std::string_view route;
};
bool serve_request(RequestReader& reader, Output& out, const Handler& handler,
                   const std::atomic<bool>* closing = nullptr, Answered* answered = nullptr);

// The server's answer to a request it could not read (400, 431, 501, 505):
// plain text, Connection: close, in HTTP/1.0 when the request line said so.
void write_read_error(Output& out, const RequestReader& reader);

}  // namespace http
