// A positional statement parameter, sent in text format.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pg {

// A parameter value: text, an integer (sent as its decimal text) or NULL.
// The server gives it the type of what it is compared with or stored into,
// since statements are prepared without parameter types.
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::string_view text) : text_(std::string(text)) {}
  Param(const char* text) {  // a null pointer is NULL
    if (text) text_ = std::string(text);
  }
  Param(const std::string& text) : text_(text) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Param(I value) : text_(std::to_string(value)) {}

  // The text sent, or nullopt for NULL.
  const std::optional<std::string>& text() const noexcept { return text_; }

 private:
  std::optional<std::string> text_;
};

}  // namespace pg
