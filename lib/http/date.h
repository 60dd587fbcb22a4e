// The value of the Date header. Formatting per response is wasteful, so each
// thread keeps the formatted string and rebuilds it once a second.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// IMF-fixdate of `t`, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::time_t t);

// The current time as an IMF-fixdate; valid until the calling thread calls
// it again.
std::string_view http_date_now();

}  // namespace http
