#include "lib/http/request_reader.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>

#include "lib/http/host.h"
#include "lib/http/text.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// Beast's parser with callbacks that fill our Request directly, count the
// framing fields (duplicates are rejected after the head) and keep the body
// within the limit.
class RequestReader::Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& request) : request_(request) {}

  int version = 11;
  bool request_line_read = false;
  int host_fields = 0;
  int length_fields = 0;
  int encoding_fields = 0;
  std::string first_length;
  std::string expect;
  std::size_t max_body = 0;
  bool keep_body = true;
  bool over_limit = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v, error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version = v;
    request_line_read = true;
  }

  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_version;  // never a response here
  }

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code&) override {
    if (in_trailer_) return;  // trailer fields play no part in this server
    switch (f) {
      case bhttp::field::host: ++host_fields; break;
      case bhttp::field::content_length: ++length_fields; break;
      case bhttp::field::transfer_encoding: ++encoding_fields; break;
      case bhttp::field::expect: expect.assign(value.data(), value.size()); break;
      default: break;
    }
    if (f == bhttp::field::content_length && length_fields == 1) {
      first_length.assign(value.data(), value.size());
    }
    request_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override { in_trailer_ = true; }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }

  void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code& ec) override {
    if (size > max_body - received_) {
      over_limit = true;
      ec = bhttp::error::body_limit;
    }
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    if (body.size() > max_body - received_) {
      over_limit = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    received_ += body.size();
    if (keep_body) request_.body.append(body.data(), body.size());
    return body.size();
  }

  Request& request_;
  bool in_trailer_ = false;
  std::size_t received_ = 0;
};

RequestReader::RequestReader(const ReadLimits& limits) : limits_(limits) {
  parser_ = std::make_unique<Parser>(request_);
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);  // our own limit applies, in the callbacks
  parser_->eager(false);             // stop after the head so it can be checked
}

RequestReader::~RequestReader() = default;

void RequestReader::fail(int status, std::string reason) {
  state_ = State::Failed;
  if (parser_ && parser_->request_line_read) request_.version = parser_->version;
  error_status_ = status;
  error_reason_ = std::move(reason);
}

std::size_t RequestReader::feed(std::string_view data) {
  if (state_ != State::NeedMore) return 0;
  std::size_t taken = 0;
  if (!started_) {
    // Empty lines before a request line are tolerated (some clients send
    // a line ending after a body).
    while (data.size() - taken >= 2 && data[taken] == '\r' && data[taken + 1] == '\n') taken += 2;
    data.remove_prefix(taken);
    if (data.empty() || data == "\r") return taken;
    started_ = true;
  }
  if (!head_complete_) {
    std::size_t n = feed_head(data);
    taken += n;
    if (!head_complete_ || state_ != State::NeedMore) return taken;
    data.remove_prefix(n);
  }
  return taken + feed_body(data);
}

namespace {

// The version token of a request line that Beast refused: a well-formed
// version of another major version than 1 is answered 505, anything else
// 400.
bool well_formed_other_version(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  if (std::count(line.begin(), line.end(), ' ') != 2) return false;  // method target version
  std::string_view v = line.substr(line.rfind(' ') + 1);
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' && v[7] >= '0' &&
         v[7] <= '9' && v != "HTTP/1.0" && v != "HTTP/1.1";
}

enum class Coding { Chunked, OtherThenChunked, Unreadable };

// A Transfer-Encoding value: only "chunked" as the last coding, and only
// once, frames a request body; "gzip, chunked" is framed but not decodable.
Coding transfer_coding(std::string_view list) {
  int chunked = 0;
  std::size_t items = 0;
  std::string_view last;
  while (true) {
    auto comma = list.find(',');
    std::string_view item = trim_ows(list.substr(0, comma));
    if (!item.empty()) {
      ++items;
      last = item;
      if (iequals(item, "chunked")) ++chunked;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (chunked != 1 || !iequals(last, "chunked")) return Coding::Unreadable;
  return items == 1 ? Coding::Chunked : Coding::OtherThenChunked;
}

// Whether the client allows another request on the connection: HTTP/1.1
// unless a Connection field says "close", HTTP/1.0 only when one says
// "keep-alive" and none "close". Other fields (Proxy-Connection among them)
// have no say.
bool persistent(int version, const Headers& headers) {
  bool close = false, keep = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!iequals(name, "Connection")) continue;
    close = close || has_token(value, "close");
    keep = keep || has_token(value, "keep-alive");
  }
  return !close && (version >= 11 || keep);
}

std::string reason_for(const error_code& ec) {
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::bad_method: return "malformed request line";
    case bhttp::error::bad_target: return "malformed request target";
    case bhttp::error::bad_version: return "malformed HTTP version";
    case bhttp::error::bad_field: return "invalid header field name";
    case bhttp::error::bad_value: return "invalid header field value";
    case bhttp::error::bad_content_length: return "invalid Content-Length";
    case bhttp::error::multiple_content_length: return "conflicting Content-Length";
    case bhttp::error::bad_transfer_encoding: return "invalid Transfer-Encoding";
    case bhttp::error::bad_line_ending: return "malformed line ending";
    case bhttp::error::bad_chunk: return "malformed chunked body";
    case bhttp::error::bad_chunk_extension: return "malformed chunk extension";
    default: return "malformed request";
  }
}

}  // namespace

// The request line is judged as soon as it is complete: a line without a
// version (the form of the earliest HTTP) would otherwise wait for a blank
// line its client never sends.
bool RequestReader::check_request_line(std::string_view line) {
  line_checked_ = true;
  if (std::count(line.begin(), line.end(), ' ') != 2) {
    fail(400, "malformed request line");
    return false;
  }
  std::size_t at = line.rfind(' ') + 1;
  std::string_view v = line.substr(at);
  if (v.size() == 8 && v.starts_with("HTTP/1.") && v[7] >= '2' && v[7] <= '9') {
    later_minor_at_ = at + 7;
  }
  return true;
}

std::size_t RequestReader::feed_head(std::string_view data) {
  // Find the end of the head ourselves first: Beast accepts obs-fold and
  // would wait forever on bare line feeds, both of which we refuse.
  std::size_t end = 0;
  for (std::size_t i = scanned_; i < data.size(); ++i) {
    char c = data[i];
    char prev = i > 0 ? data[i - 1] : '\0';
    if (prev == '\r' && c != '\n') {
      fail(400, "bare carriage return in request head");
      return 0;
    }
    if (c == '\n') {
      if (prev != '\r') {
        fail(400, "bare line feed in request head");
        return 0;
      }
      if (!line_checked_ && !check_request_line(data.substr(0, i - 1))) return 0;
      if (i >= 2 && data[i - 2] == '\n') {
        end = i + 1;
        break;
      }
    } else if ((c == ' ' || c == '\t') && prev == '\n') {
      fail(400, "folded header line");
      return 0;
    }
    if (i + 1 >= limits_.max_header_bytes) {
      fail(431, "request header fields too large");
      return 0;
    }
  }
  if (end == 0) {
    scanned_ = data.size();
    return 0;
  }

  // A later 1.x minor version is read as 1.1, which the parser knows.
  std::string rewritten;
  std::string_view head = data.substr(0, end);
  if (later_minor_at_ != 0) {
    rewritten.assign(head);
    rewritten[later_minor_at_] = '1';
    head = rewritten;
  }
  error_code ec;
  std::size_t n = parser_->put(boost::asio::const_buffer(head.data(), head.size()), ec);
  if (ec == bhttp::error::header_limit) {
    fail(431, "request header fields too large");
    return 0;
  }
  if (ec == bhttp::error::bad_version && well_formed_other_version(data.substr(0, end))) {
    fail(505, "HTTP version not supported");
    return 0;
  }
  if (ec) {
    fail(400, reason_for(ec));
    return 0;
  }
  if (n != head.size() || !parser_->is_header_done()) {
    fail(400, "malformed request");
    return 0;
  }
  if (!check_head()) return 0;
  head_complete_ = true;
  return end;
}

bool RequestReader::check_head() {
  Parser& p = *parser_;
  request_.version = p.version;
  if (p.version == 11 && p.host_fields == 0) {
    fail(400, "missing Host header");
    return false;
  }
  if (p.host_fields > 1) {
    fail(400, "more than one Host header");
    return false;
  }
  if (const std::string* host = request_.headers.get("Host"); host && !valid_host(*host)) {
    fail(400, "invalid Host header");
    return false;
  }
  // Beast tolerates repeated or listed equal lengths; a proxy in front may
  // not read them the same way, so only one plain number is accepted.
  if (p.length_fields > 1) {
    fail(400, "more than one Content-Length header");
    return false;
  }
  if (p.length_fields == 1 && !is_digits(p.first_length)) {
    fail(400, "invalid Content-Length");
    return false;
  }
  if (p.encoding_fields > 0) {
    if (p.version == 10) {
      fail(400, "Transfer-Encoding in an HTTP/1.0 request");
      return false;
    }
    const std::string* te = request_.headers.get("Transfer-Encoding");
    Coding coding = p.encoding_fields == 1 && te ? transfer_coding(*te) : Coding::Unreadable;
    if (coding == Coding::Unreadable) {
      fail(400, "unsupported Transfer-Encoding");
      return false;
    }
    if (p.length_fields > 0) {
      fail(400, "Content-Length together with Transfer-Encoding");
      return false;
    }
    if (coding == Coding::OtherThenChunked) {
      // Well framed, so not malformed; but the codings under the chunks
      // are not ones this server can undo.
      fail(501, "unsupported transfer coding");
      return false;
    }
  }

  auto target = parse_request_target(request_.target, request_.method);
  if (!target) {
    fail(400, target.error());
    return false;
  }
  request_.path = std::move(target->path);
  request_.raw_query = std::move(target->raw_query);
  request_.has_query = target->has_query;
  options_star_ = request_.method == "OPTIONS" && request_.target == "*";
  keep_alive_ = persistent(request_.version, request_.headers);

  if (p.is_done()) {  // no body
    state_ = State::Complete;
    return true;
  }
  std::size_t limit = options_star_ ? kOptionsBodyLimit : limits_.max_body_bytes;
  auto length = p.content_length();
  bool expects_continue = p.version == 11 && iequals(trim_ows(p.expect), "100-continue");
  if (expects_continue || (length && *length > limit)) {
    // Unread: the handler runs without the body and the connection ends.
    body_unread_ = true;
    state_ = State::Complete;
    return true;
  }
  p.max_body = limit;
  p.keep_body = !options_star_;
  p.eager(true);
  return true;
}

std::size_t RequestReader::feed_body(std::string_view data) {
  if (state_ != State::NeedMore || data.empty()) return 0;
  error_code ec;
  std::size_t n = parser_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec == bhttp::error::need_more) return n;
  if (ec && parser_->over_limit) {
    body_unread_ = true;
    request_.body.clear();
    state_ = State::Complete;
    return n;
  }
  if (ec) {
    fail(400, reason_for(ec));
    return n;
  }
  if (parser_->is_done()) state_ = State::Complete;
  return n;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of "scheme:" followed by "//" at the start of `t`, or 0.
std::size_t absolute_prefix(std::string_view t) {
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (t.empty() || !alpha(t[0])) return 0;
  while (i < t.size() && (alpha(t[i]) || (t[i] >= '0' && t[i] <= '9') || t[i] == '+' || t[i] == '-' || t[i] == '.')) {
    ++i;
  }
  if (t.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

std::expected<Target, std::string> parse_request_target(std::string_view target, std::string_view method) {
  Target out;
  if (target == "*") {
    if (method != "OPTIONS") return std::unexpected("\"*\" is a request target for OPTIONS only");
    out.path = "*";
    return out;
  }
  std::string_view rest;
  if (!target.empty() && target[0] == '/') {
    rest = target;
  } else if (std::size_t p = absolute_prefix(target); p != 0) {
    std::string_view after = target.substr(p);
    auto start = after.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view() : after.substr(start);
  } else {
    return std::unexpected("invalid request target");
  }
  std::string_view raw_path = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_path = rest.substr(0, q);
    out.raw_query.assign(rest.substr(q + 1));
    out.has_query = true;
  }
  out.path.reserve(raw_path.size());
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    char c = raw_path[i];
    if (c != '%') {
      out.path.push_back(c);
      continue;
    }
    int hi = i + 1 < raw_path.size() ? hex_value(raw_path[i + 1]) : -1;
    int lo = i + 2 < raw_path.size() ? hex_value(raw_path[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return std::unexpected("invalid escape \"" + std::string(raw_path.substr(i, 3)) + "\" in request path");
    }
    out.path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace http
