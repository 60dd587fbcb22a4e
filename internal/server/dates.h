// Calendar helpers of the day pages: the strict date-text parser of the day
// address, date text formatting, the host's local date, and the article id
// conversion. Pure functions (the local-date ones read the host clock rules
// through the C library, which is thread-safe via localtime_r).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "internal/server/error.h"

namespace server {

// Parses date text: exactly four ASCII digits of year, "-", two digits of a
// month 01-12, "-", two digits of a day that exists in that month, nothing
// before or after. The error says what could not be parsed, with the input
// quoted in plain ASCII, e.g.
//   parsing time "2022-1-05" as "2006-01-02": cannot parse "1-05" as "01"
//   parsing time "2022-02-29": day out of range
std::expected<std::chrono::year_month_day, Error> parse_date(std::string_view text);

// The date text of addresses and titles: a four-digit (or longer) year with
// a minus sign before years below zero, two-digit month and day:
// "2022-03-14", "10000-01-01", "-0001-12-31". (The day statement's
// parameters are written in the database's era form instead; see
// internal/database/articles.cpp.)
std::string iso_date_text(std::chrono::year_month_day day);

// The calendar date of an instant in the host's local time zone (TZ rules).
std::chrono::year_month_day local_date(std::chrono::system_clock::time_point instant);

// The UTC offset, in seconds, of the host's local zone at that instant.
int32_t local_offset_seconds(std::chrono::system_clock::time_point instant);

// The neighbour-day addresses of the day page for `day` (midnight at offset
// zero): previous is the day 24 hours earlier; next is the day 24 hours later,
// or "/" when that is today's local date at `now`.
struct DayLinks {
  std::string previous;
  std::string next;
};
DayLinks day_links(std::chrono::year_month_day day, std::chrono::system_clock::time_point now);

// The front page's previous address: the local date of the instant 24 hours
// before `now` (around a daylight-saving change not always the calendar day
// before).
std::string front_previous_path(std::chrono::system_clock::time_point now);

}  // namespace server
