/*
 * Turns day addresses into calendar dates and back, and works out which days a page links to.
 * Parsing consumes the text from the left and stops at the first mismatch, reporting the unread
 * remainder. The link builders do their arithmetic on day counts or instants and format the result
 * afterwards, consulting the host's time zone only to learn the local date.
 */
#include "internal/server/dates.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "lib/text/quote.h"

namespace server {
namespace {

// Used only in error texts; the parser does not read it, and parse_date passes the matching pieces
// of it by hand.
constexpr std::string_view kLayout = "2006-01-02";

// Outside input in an error text, quoted so that the message stays ASCII
// whatever the request held.
std::string quoted(std::string_view s) { return text::quoted(s, text::NonAscii::EscapeBytes); }

// `text` is the whole input, `rest` the part still unread where parsing stopped, and `element` the
// piece of the layout expected there.
std::string cannot_parse(std::string_view text, std::string_view rest, std::string_view element) {
  return "parsing time " + quoted(text) + " as \"" + std::string(kLayout) + "\": cannot parse " + quoted(rest) +
         " as \"" + std::string(element) + "\"";
}

// Tests only the first `n` characters and allows more to follow. That is why "10000-01-01" passes
// as a year and then fails at the dash, with "0-01-01" left.
bool digits(std::string_view s, size_t n) {
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Expects digits already checked by digits(). There is no overflow check; the callers pass at most
// four characters, so the result stays within 9999.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::expected<std::chrono::year_month_day, Error> parse_date(std::string_view text) {
  std::string_view rest = text;
  if (!digits(rest, 4)) return std::unexpected(Error{cannot_parse(text, rest, "2006")});
  int year = number(rest.substr(0, 4));
  rest.remove_prefix(4);
  if (rest.empty() || rest[0] != '-') return std::unexpected(Error{cannot_parse(text, rest, "-")});
  rest.remove_prefix(1);
  if (!digits(rest, 2)) return std::unexpected(Error{cannot_parse(text, rest, "01")});
  int month = number(rest.substr(0, 2));
  rest.remove_prefix(2);
  if (rest.empty() || rest[0] != '-') return std::unexpected(Error{cannot_parse(text, rest, "-")});
  rest.remove_prefix(1);
  if (!digits(rest, 2)) return std::unexpected(Error{cannot_parse(text, rest, "02")});
  int day = number(rest.substr(0, 2));
  rest.remove_prefix(2);
  if (!rest.empty()) return std::unexpected(Error{"parsing time " + quoted(text) + ": extra text: " + quoted(rest)});
  // Checked before the date is built, so that a bad month gets its own message. After this, a
  // failing ok() can only mean the day, since the year is within 0..9999.
  if (month < 1 || month > 12) return std::unexpected(Error{"parsing time " + quoted(text) + ": month out of range"});
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::unexpected(Error{"parsing time " + quoted(text) + ": day out of range"});
  return ymd;
}

std::string iso_date_text(std::chrono::year_month_day day) {
  int year = static_cast<int>(day.year());
  char buf[32];
  // The sign is printed apart from the number because %04d counts a minus sign in its width: -1
  // would come out as "-001" instead of "-0001".
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u", year < 0 ? "-" : "", year < 0 ? -year : year,
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buf;
}

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point instant) {
  // Rounds down, so an instant half a second before the epoch belongs to second -1 and thus to the
  // earlier day.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(instant));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    // Outside what the C library can represent: fall back to the UTC date.
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(instant)};
  }
  // tm_year counts from 1900 and tm_mon from 0.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

int32_t local_offset_seconds(std::chrono::system_clock::time_point instant) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(instant));
  std::tm tm{};
  // Zero matches the UTC date that local_date falls back to in the same case.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

DayLinks day_links(std::chrono::year_month_day day, std::chrono::system_clock::time_point now) {
  using std::chrono::days;
  // Stepping in whole days since the epoch carries over month and year ends: 2024-02-29 is
  // followed by 2024-03-01.
  std::chrono::sys_days midnight{day};
  std::string following = iso_date_text(std::chrono::year_month_day{midnight + days{1}});
  DayLinks links;
  links.previous = "/dan/" + iso_date_text(std::chrono::year_month_day{midnight - days{1}});
  links.next = following == iso_date_text(local_date(now)) ? std::string("/") : "/dan/" + following;
  return links;
}

std::string front_previous_path(std::chrono::system_clock::time_point now) {
  // The 24 hours come off the instant before the conversion to a local date, so a clock change in
  // between can shift the result by a day.
  return "/dan/" + iso_date_text(local_date(now - std::chrono::hours{24}));
}

}  // namespace server
