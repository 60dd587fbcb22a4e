// Timestamps as the server writes them in text (DateStyle ISO).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/pg/error.h"

namespace pg {

// A point in time with the UTC offset it was written in. Whole seconds and
// nanoseconds are apart so that every year the server can write fits.
struct Timestamp {
  std::chrono::sys_seconds seconds{};  // the instant (UTC)
  int32_t nanos = 0;                   // 0..999'999'999 on top of `seconds`
  int32_t offset_seconds = 0;          // offset of the written wall clock
  std::string zone;                    // zone abbreviation, or empty (see Rows)
};

// Parses "YYYY-MM-DD hh:mm:ss[.ffffff][±hh[:mm[:ss]]][ BC]" (the year may have
// more than four digits). A text without an offset is that wall clock at
// offset zero. "infinity" and "-infinity" are rejected: they are no point in
// time. The error's message is a reason in words, e.g. `cannot store
// "infinity" as a point in time`. `zone` is left empty.
std::expected<Timestamp, Error> parse_timestamp(std::string_view text);

// The host's abbreviation for its local zone at `instant` ("CET"), or empty
// when the host's zone rules give another offset than `offset_seconds` there.
std::string local_zone_abbreviation(std::chrono::sys_seconds instant, int32_t offset_seconds);

}  // namespace pg
