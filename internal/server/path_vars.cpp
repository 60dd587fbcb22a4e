/*
 * Turns a digit string into an int64_t, giving -1 unless from_chars consumes every character
 * without error.
 */
#include "internal/server/path_vars.h"

#include <charconv>

namespace server {

int64_t article_id_from_path(std::string_view digits) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return -1;
  return value;
}

}  // namespace server
