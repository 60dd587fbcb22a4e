#include "lib/http/response.h"

#include <charconv>

#include "lib/http/date.h"
#include "lib/http/diag.h"
#include "lib/http/sniff.h"
#include "lib/http/text.h"

namespace http {
namespace {

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}': return false;
    default: return true;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void append_field(std::string& head, std::string_view name, std::string_view value) {
  // A line break in a value would end the head early and let the rest of
  // the value forge fields or a body, so breaks become blanks.
  head.append(name);
  head.append(": ");
  for (char c : value) head.push_back((c == '\r' || c == '\n') ? ' ' : c);
  head.append("\r\n");
}

void append_number(std::string& s, std::size_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  s.append(buf, r.ptr);
}

}  // namespace

std::string_view status_text(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

Response::Response(Output& out, const ResponseContext& ctx) : out_(out), ctx_(ctx) {}

Headers& Response::header() {
  if (status_ == 0) return headers_;
  // Once the status is fixed the head is a snapshot: later edits land in
  // a copy that is never sent, so a handler cannot change what it already
  // committed to.
  if (!late_copied_) {
    late_ = headers_;
    late_copied_ = true;
  }
  return late_;
}

void Response::write_header(int status) {
  if (status_ != 0) {
    diag("http: superfluous write_header call: status %d ignored, %d already fixed", status, status_);
    return;
  }
  fix_status(status);
}

void Response::fix_status(int status) {
  if (status < 200 || status > 999) {
    // Informational codes would leave the client waiting for a final
    // answer; out-of-range codes cannot be sent at all.
    diag("http: invalid status code %d; answering 500", status);
    status = 500;
  }
  status_ = status;
  if (const std::string* cl = headers_.get("Content-Length")) {
    std::string_view v = trim_ows(*cl);
    long long n = -1;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (is_digits(v) && r.ec == std::errc() && r.ptr == v.data() + v.size()) {
      declared_length_ = n;
    } else {
      diag("http: invalid Content-Length \"%.*s\" dropped", static_cast<int>(cl->size()), cl->data());
      headers_.del("Content-Length");
    }
  }
}

bool Response::body_allowed() const noexcept { return status_ != 204 && status_ != 304; }

bool Response::write(std::string_view bytes) {
  if (failed_) return false;
  if (status_ == 0) fix_status(200);
  if (!body_allowed()) return false;
  if (bytes.empty()) return true;
  if (declared_length_ >= 0 && written_ + bytes.size() > static_cast<std::size_t>(declared_length_)) {
    return false;  // more than the handler said it would send
  }
  written_ += bytes.size();
  if (!committed_) {
    if (buf_.size() + bytes.size() <= kHeadBufferBytes) {
      if (buf_.capacity() < kHeadBufferBytes) buf_.reserve(kHeadBufferBytes);
      buf_.append(bytes);
      return true;
    }
    return commit(false, bytes);
  }
  if (framing_ == Framing::None) return true;  // HEAD: counted, not sent
  if (buf_.size() + bytes.size() <= kStreamBufferBytes) {
    if (buf_.capacity() < kStreamBufferBytes) buf_.reserve(kStreamBufferBytes);
    buf_.append(bytes);
    return true;
  }
  bool ok = send_body(buf_, bytes);
  buf_.clear();
  return ok;
}

bool Response::send_body(std::string_view a, std::string_view b) {
  std::size_t n = a.size() + b.size();
  if (n == 0) return true;
  bool ok;
  if (framing_ == Framing::Chunked) {
    char line[20];
    auto r = std::to_chars(line, line + 16, n, 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    ok = out_.send({std::string_view(line, static_cast<std::size_t>(r.ptr - line)), a, b, "\r\n"});
  } else {
    ok = out_.send({a, b});
  }
  if (!ok) failed_ = true;
  return ok;
}

// How the body travels, decided when the head goes out: with a length when
// it is known (declared by the handler, or complete within the buffer),
// else chunked for HTTP/1.1 and until the close for HTTP/1.0; nothing at
// all for HEAD and for statuses without a body.
Response::Framing Response::choose_framing(bool final) const noexcept {
  if (!body_allowed() || ctx_.head) return Framing::None;
  if (declared_length_ >= 0 || final) return Framing::Length;
  return ctx_.version >= 11 ? Framing::Chunked : Framing::UntilClose;
}

// The status line and fields, completed with what the handler left out:
// sniffed Content-Type, Date, the length or the chunked coding, and the
// Connection field that tells the client whether the connection goes on.
// `extra` is body not yet buffered, part of the sniffed sample.
std::string Response::build_head(bool final, std::string_view extra) const {
  const bool allowed = body_allowed();
  const std::string* connection = headers_.get("Connection");
  const bool handler_close = connection != nullptr && has_token(*connection, "close");

  std::string head;
  head.reserve(256);
  head.append(ctx_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  append_number(head, static_cast<std::size_t>(status_));
  head.push_back(' ');
  head.append(status_text(status_));
  head.append("\r\n");
  for (const auto& [name, value] : headers_.fields()) {
    if (!is_token(name)) continue;
    if (iequals(name, "Transfer-Encoding")) continue;             // framing is ours
    if (iequals(name, "Connection") && !handler_close) continue;  // persistence is ours
    append_field(head, name, value);
  }
  // A HEAD answer is sniffed too, so its head matches the GET answer's.
  if (allowed && headers_.get("Content-Type") == nullptr && (!buf_.empty() || !extra.empty())) {
    std::string sample;
    std::string_view data = buf_;
    if (buf_.size() < kSniffLength && !extra.empty()) {
      sample.reserve(kSniffLength);
      sample.append(buf_);
      sample.append(extra.substr(0, kSniffLength - buf_.size()));
      data = sample;
    }
    head.append("Content-Type: ");
    head.append(detect_content_type(data));
    head.append("\r\n");
  }
  if (headers_.get("Date") == nullptr) {
    head.append("Date: ");
    head.append(http_date_now());
    head.append("\r\n");
  }
  if (final && allowed && declared_length_ < 0 && !(ctx_.head && written_ == 0)) {
    head.append("Content-Length: ");
    append_number(head, written_);
    head.append("\r\n");
  }
  if (framing_ == Framing::Chunked) head.append("Transfer-Encoding: chunked\r\n");
  // HTTP/1.1 persists unless told otherwise, HTTP/1.0 closes unless told
  // otherwise: say whichever differs from the default, and say "close" to a
  // 1.0 client that asked to keep the connection.
  if (close_ && !handler_close && (ctx_.version >= 11 || ctx_.keep_alive)) {
    head.append("Connection: close\r\n");
  } else if (!close_ && ctx_.version == 10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return head;
}

bool Response::commit(bool final, std::string_view extra) {
  committed_ = true;
  framing_ = choose_framing(final);
  const std::string* connection = headers_.get("Connection");
  const bool handler_close = connection != nullptr && has_token(*connection, "close");
  close_ = !ctx_.keep_alive || ctx_.must_close || framing_ == Framing::UntilClose || handler_close ||
           (ctx_.closing != nullptr && ctx_.closing->load(std::memory_order_acquire));
  const std::string head = build_head(final, extra);

  bool ok;
  if (framing_ == Framing::None) {
    ok = out_.send({head});
  } else if (framing_ == Framing::Chunked) {
    char line[20];
    auto r = std::to_chars(line, line + 16, buf_.size() + extra.size(), 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    ok = out_.send({head, std::string_view(line, static_cast<std::size_t>(r.ptr - line)), buf_, extra, "\r\n"});
  } else {
    ok = out_.send({head, buf_, extra});
  }
  buf_.clear();
  if (!ok) failed_ = true;
  return ok;
}

void Response::finish() {
  if (failed_) return;
  if (status_ == 0) fix_status(200);
  if (!committed_) {
    commit(true, {});
  } else if (framing_ == Framing::Chunked) {
    if (!buf_.empty()) send_body(buf_, {});
    buf_.clear();
    if (!failed_ && !out_.send({"0\r\n\r\n"})) failed_ = true;
  } else if (framing_ != Framing::None) {
    send_body(buf_, {});
    buf_.clear();
  }
  if (declared_length_ >= 0 && !ctx_.head && body_allowed() && written_ != static_cast<std::size_t>(declared_length_)) {
    close_ = true;  // the body fell short of its declared length
  }
}

bool Response::keep_alive() const noexcept { return committed_ && !close_ && !failed_; }

}  // namespace http
