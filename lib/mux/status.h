// The outcome of a router operation that can fail: nothing, or a message
// saying what is wrong. A plain value; copy it freely.
#pragma once

#include <string>
#include <utility>

namespace mux {

class [[nodiscard]] Status {
 public:
  static Status Ok() { return Status(); }
  // `message` says what is wrong; an empty message is replaced so that an
  // error can never read as success.
  static Status Error(std::string message) {
    Status s;
    s.message_ = message.empty() ? std::string("mux: unknown error") : std::move(message);
    return s;
  }

  bool ok() const noexcept { return message_.empty(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace mux
