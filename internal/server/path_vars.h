// The routes' path variables read as the values the pages look up.
#pragma once

#include <cstdint>
#include <string_view>

namespace server {

// The path variable `id` (ASCII digits) as a signed 64-bit value; leading
// zeros are read by value, and a value over the int64 range becomes -1.
int64_t article_id_from_path(std::string_view digits);

}  // namespace server
