// The ResponseWriter the server hands to handlers, independent of where the
// bytes go. The first 2 KiB of body are held back: an answer that ends
// within them goes out with Content-Length, a longer one is streamed chunked
// (HTTP/1.1) or until the connection closes (HTTP/1.0). The head is
// completed when it is sent: Content-Type sniffed from the body when the
// handler set none, Date, framing, Connection. Memory stays bounded however
// long the body. One Response per request, used by one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/http/handler.h"

namespace http {

// Where a response's bytes go: a socket, or a string.
class Output {
 public:
  virtual ~Output() = default;
  // Sends the pieces in order, all of them or fail. Returns false once the
  // destination has failed; later calls keep returning false.
  virtual bool send(std::initializer_list<std::string_view> pieces) = 0;
};

// Appends everything to a string (answers built whole on a network thread,
// the byte-level entry for fuzzing).
class StringOutput final : public Output {
 public:
  explicit StringOutput(std::string& out) : out_(out) {}
  bool send(std::initializer_list<std::string_view> pieces) override {
    for (auto p : pieces) out_.append(p);
    return true;
  }

 private:
  std::string& out_;
};

// What the response needs to know about its request and connection.
struct ResponseContext {
  bool head = false;        // HEAD: everything but the body bytes
  int version = 11;         // 10 or 11
  bool keep_alive = true;   // the request allows another one after it
  bool must_close = false;  // the server closes after this answer anyway
  // Read when the head goes out: once set, the server is stopping and
  // closes after this answer too. May be null.
  const std::atomic<bool>* closing = nullptr;
};

// Bytes of body held back before the head is sent.
inline constexpr std::size_t kHeadBufferBytes = 2048;
// Bytes of body gathered per chunk once streaming.
inline constexpr std::size_t kStreamBufferBytes = 8192;

class Response final : public ResponseWriter {
 public:
  Response(Output& out, const ResponseContext& ctx);

  Headers& header() override;
  void write_header(int status) override;
  bool write(std::string_view bytes) override;
  bool status_written() const noexcept override { return status_ != 0; }

  // Completes the answer after the handler returned: status 200 and an
  // empty body when the handler wrote nothing.
  void finish();
  // After finish(): whether the connection may carry another request.
  bool keep_alive() const noexcept;
  // The destination failed (or the body broke its declared length).
  bool failed() const noexcept { return failed_; }
  int status() const noexcept { return status_; }

 private:
  enum class Framing { Undecided, Length, Chunked, UntilClose, None };

  void fix_status(int status);
  Framing choose_framing(bool final) const noexcept;
  std::string build_head(bool final, std::string_view extra) const;
  // Sends the head with the body held so far and `extra`; `final`: the
  // handler is done, so the body is complete.
  bool commit(bool final, std::string_view extra);
  bool send_body(std::string_view a, std::string_view b);
  bool flush_stream();
  bool body_allowed() const noexcept;

  Output& out_;
  ResponseContext ctx_;
  Headers headers_;  // what the handler set, frozen once the status is fixed
  Headers late_;     // changes after that point, never sent
  bool late_copied_ = false;
  int status_ = 0;
  bool committed_ = false;
  bool failed_ = false;
  bool close_ = false;  // decided when the head is sent
  Framing framing_ = Framing::Undecided;
  long long declared_length_ = -1;  // a Content-Length the handler set
  std::size_t written_ = 0;         // body bytes accepted from the handler
  std::string buf_;
};

// Reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view status_text(int status) noexcept;

}  // namespace http
