/*
 * Carries one request from the reader to an Output, by one of two routes. A request that was read
 * goes through serve_request, which copies what the reader knows into a ResponseContext before the
 * Response is built, runs the handler and finishes the response. One that could not be read goes
 * through write_read_error, which needs neither handler nor Response and puts head and body
 * together itself.
 */
#include "lib/http/exchange.h"

#include <exception>
#include <string>

#include "lib/http/date.h"
#include "lib/http/diag.h"

namespace http {

bool serve_request(RequestReader& reader, Output& out, const Handler& handler, const std::atomic<bool>* closing,
                   Answered* answered) {
  Request& req = reader.request();
  ResponseContext ctx;
  ctx.head = req.method == "HEAD";
  ctx.version = req.version;
  ctx.keep_alive = reader.keep_alive();
  // Body bytes still on the connection would be taken for the start of the next request.
  ctx.must_close = reader.body_unread();
  ctx.closing = closing;
  Response resp(out, ctx);

  if (reader.options_star()) {
    resp.header().set("Content-Length", "0");
    resp.finish();
    if (answered) answered->status = resp.status();
    return resp.keep_alive();
  }
  try {
    handler(resp, req);
  } catch (const std::exception& e) {
    diag("http: handler for %s %s failed: %s", req.method.c_str(), req.target.c_str(), e.what());
    // finish() is skipped, so the answer stays as far as the handler got.
    return false;
  } catch (...) {
    diag("http: handler for %s %s failed", req.method.c_str(), req.target.c_str());
    return false;
  }
  resp.finish();
  if (answered) *answered = Answered{resp.status(), req.route};
  return resp.keep_alive();
}

void write_read_error(Output& out, const RequestReader& reader) {
  const int status = reader.error_status();
  const std::string& reason = reader.error_reason();
  // The body is built first because the head states its size. A 400 with a reason reads "400 Bad
  // Request: reason"; other statuses leave the reason out.
  std::string body = std::to_string(status);
  body.push_back(' ');
  body.append(status_text(status));
  if (status == 400 && !reason.empty()) {
    body.append(": ");
    body.append(reason);
  }
  body.push_back('\n');
  std::string head = std::string(reader.error_version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) +
                     " " + std::string(status_text(status)) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(http_date_now()) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.send({head, body});
}

}  // namespace http
