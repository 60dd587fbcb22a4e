#include "lib/http/date.h"

#include <time.h>
#include <cstdio>

namespace http {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::size_t format_into(char (&out)[32], std::time_t t) {
  std::tm g{};
  gmtime_r(&t, &g);
  int n = std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday,
                        kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

std::string format_http_date(std::time_t t) {
  char buf[32];
  std::size_t n = format_into(buf, t);
  return std::string(buf, n);
}

std::string_view http_date_now() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  timespec ts{};
  // The coarse clock is read from memory without a system call; its few
  // milliseconds of lag do not matter at one-second resolution.
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != cache.second) {
    cache.size = format_into(cache.text, ts.tv_sec);
    cache.second = ts.tv_sec;
  }
  return {cache.text, cache.size};
}

}  // namespace http
