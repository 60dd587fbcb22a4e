/*
 * Checks the parser against tables of accepted and rejected texts, and the zone lookup against a
 * zone with summer time. Accepted cases compare instant, nanoseconds and offset; rejected ones
 * compare the whole message. The lookup test changes the process-wide TZ variable and clears it at
 * its end.
 */
#include "lib/pg/timestamp.h"

#include <gtest/gtest.h>

namespace pg {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(ParseTimestamp, Accepted) {
  struct Case {
    const char* text;
    sys_seconds instant;
    int32_t nanos;
    int32_t offset;
  };
  // Instants are in UTC, so an offset can move the date: 00:30 at +01 is 23:30 on the last day of
  // 2021. BC years are astronomical, so 44 BC is -43y. The offset +00:19:32 is 19 * 60 + 32 = 1172
  // seconds.
  const Case cases[] = {
      {"2022-03-14 08:05:09", sys_days{2022y / March / 14} + 8h + 5min + 9s, 0, 0},
      {"2022-03-14 08:05:09.123456", sys_days{2022y / March / 14} + 8h + 5min + 9s, 123456000, 0},
      {"2022-03-14 08:05:09.5", sys_days{2022y / March / 14} + 8h + 5min + 9s, 500000000, 0},
      {"2022-03-14 08:05:09+01", sys_days{2022y / March / 14} + 7h + 5min + 9s, 0, 3600},
      {"2022-03-14 08:05:09.000001-03", sys_days{2022y / March / 14} + 11h + 5min + 9s, 1000, -3 * 3600},
      {"2022-03-14 13:35:09+05:30", sys_days{2022y / March / 14} + 8h + 5min + 9s, 0, 19800},
      {"1900-01-01 00:19:32+00:19:32", sys_days{1900y / January / 1}, 0, 1172},
      {"2022-01-01 00:30:00+01", sys_days{2021y / December / 31} + 23h + 30min, 0, 3600},
      {"0999-12-31 23:59:59", sys_days{999y / December / 31} + 23h + 59min + 59s, 0, 0},
      {"2024-02-29 00:00:00", sys_days{2024y / February / 29}, 0, 0},
      {"10000-01-01 00:00:00", sys_days{10000y / January / 1}, 0, 0},
      {"0001-01-01 00:00:00 BC", sys_days{0y / January / 1}, 0, 0},
      {"0044-03-15 12:19:32+00:19:32 BC", sys_days{-43y / March / 15} + 12h, 0, 1172},
  };
  for (const Case& c : cases) {
    auto t = parse_timestamp(c.text);
    // Stops the test on a failed parse, because the checks below dereference the result.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message;
    EXPECT_EQ(t->seconds, c.instant) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
    EXPECT_EQ(t->zone, "") << c.text;
  }
}

TEST(ParseTimestamp, Rejected) {
  // Beyond malformed texts, these reach the range checks: 2022 has no 29 February, hour 24 and
  // offset minute 60 are too large, " AD" is left unread, and BC has no year 0.
  const std::pair<const char*, const char*> cases[] = {
      {"infinity", "cannot store \"infinity\" as a point in time"},
      {"-infinity", "cannot store \"-infinity\" as a point in time"},
      {"", "cannot parse \"\" as a point in time"},
      {"2022-03-14", "cannot parse \"2022-03-14\" as a point in time"},
      {"2022-13-01 00:00:00", "cannot parse \"2022-13-01 00:00:00\" as a point in time"},
      {"2022-02-29 00:00:00", "cannot parse \"2022-02-29 00:00:00\" as a point in time"},
      {"2022-03-14 24:00:00", "cannot parse \"2022-03-14 24:00:00\" as a point in time"},
      {"2022-03-14 08:05:09+01:60", "cannot parse \"2022-03-14 08:05:09+01:60\" as a point in time"},
      {"2022-03-14 08:05:09 AD", "cannot parse \"2022-03-14 08:05:09 AD\" as a point in time"},
      {"2022-03-14 08:05:09.", "cannot parse \"2022-03-14 08:05:09.\" as a point in time"},
      {"0000-01-01 00:00:00 BC", "cannot parse \"0000-01-01 00:00:00 BC\" as a point in time"},
  };
  for (const auto& [text, want] : cases) {
    auto t = parse_timestamp(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error().message, want);
  }
}

TEST(LocalZoneAbbreviation, NamedOnlyWhenTheOffsetAgrees) {
  (void)local_zone_abbreviation(sys_seconds{}, 0);  // the zone is loaded once; switch it after
  ASSERT_EQ(setenv("TZ", "Europe/Sarajevo", 1), 0);
  // Needed explicitly, since the function's own one-time load was used up by the call above.
  tzset();
  const sys_seconds winter = sys_days{2022y / January / 10} + 12h;
  const sys_seconds summer = sys_days{2022y / July / 10} + 12h;
  // EXPECT rather than ASSERT from here on, so that a mismatch still reaches the cleanup of TZ.
  EXPECT_EQ(local_zone_abbreviation(winter, 3600), "CET");
  EXPECT_EQ(local_zone_abbreviation(summer, 7200), "CEST");
  // Summer time is at 7200, so asking with the winter offset gives no name instead of a wrong one.
  EXPECT_EQ(local_zone_abbreviation(summer, 3600), "");
  EXPECT_EQ(local_zone_abbreviation(winter, 0), "");
  unsetenv("TZ");
  // Reloads the rules after TZ is gone, so later code in this process does not keep the test's
  // zone.
  tzset();
}

}  // namespace
}  // namespace pg
