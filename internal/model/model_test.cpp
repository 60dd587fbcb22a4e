/*
 * Checks the age labels, source labels and line-break conversion against tables of inputs and
 * exact expected texts. The age cases are measured from one fixed instant, so the results depend
 * on neither the running clock nor the host's time zone. Two helpers build the creation times, one
 * from a UTC date with an offset, the other from a distance to that instant.
 */
#include "internal/model/model.h"

#include <gtest/gtest.h>

namespace model {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A fixed reading of the clock: 2022-03-14 12:00:00 UTC.
const system_clock::time_point kNow = sys_days{2022y / March / 14} + 12h;

// The day and time are UTC; `offset` leaves the instant alone and moves only the wall clock that
// the full date prints. 23:30 on 28 February with offset 19800 prints as 05:00 on 1 March.
Time at(sys_days day, seconds time_of_day, int32_t nanos = 0, int32_t offset = 0) {
  Time t;
  t.seconds = day + time_of_day;
  t.nanos = nanos;
  t.offset_seconds = offset;
  t.set = true;
  return t;
}

// The instant `now - ago`, carried at offset zero.
Time ago(nanoseconds ago) {
  const auto instant = kNow - ago;
  // Rounding down keeps the remainder within 0..999'999'999, as `nanos` requires. For 24 h plus 1
  // ns this gives 11:59:59 on 13 March and 999'999'999 nanos.
  const auto whole = floor<seconds>(instant);
  Time t;
  t.seconds = sys_seconds{whole.time_since_epoch()};
  t.nanos = static_cast<int32_t>((instant - whole).count());
  t.set = true;
  return t;
}

TEST(AgeLabel, Cases) {
  struct Case {
    const char* what;
    Time created_at;
    const char* want;
  };
  // Exactly 1 h and exactly 24 h both belong to the hours label. Negative spans are floored as
  // well, so 1 ns ahead gives -1 minute. For year 10000 the span clamps to -2^63 ns, about
  // -153722867.3 minutes, which floors to -153722868.
  const Case cases[] = {
      {"no time elapsed", ago(0ns), "Prije 0 minuta."},
      {"59 min 59.9 s", ago(59min + 59900ms), "Prije 59 minuta."},
      {"the nanoseconds count: 1 ns short of an hour", ago(1h - 1ns), "Prije 59 minuta."},
      {"exactly one hour", ago(1h), "Prije 1 sati."},
      {"hours are floored", ago(21h + 59min), "Prije 21 sati."},
      {"exactly 24 hours", ago(24h), "Prije 24 sati."},
      {"24 h plus 1 ns gives the full date", ago(24h + 1ns), "03.13.2022. 11:59:59"},
      {"1 ns in the future", ago(-1ns), "Prije -1 minuta."},
      {"30 s in the future", ago(-30s), "Prije -1 minuta."},
      {"3 h in the future", ago(-3h), "Prije -180 minuta."},
      {"month first, day second", at(2022y / January / 5, 7h + 3min + 1s), "01.05.2022. 07:03:01"},
      {"wall clock in the carried offset", at(2022y / March / 1, 7h + 5min + 9s, 0, 3600), "03.01.2022. 08:05:09"},
      {"offset that moves the date forward", at(2022y / February / 28, 23h + 30min, 0, 5 * 3600 + 30 * 60),
       "03.01.2022. 05:00:00"},
      {"negative offset that moves the date back", at(2022y / March / 1, 3h, 0, -8 * 3600), "02.28.2022. 19:00:00"},
      {"offset with seconds", at(1900y / January / 1, 0s, 0, 19 * 60 + 32), "01.01.1900. 00:19:32"},
      {"year below 1000 is zero padded", at(999y / December / 31, 23h + 59min + 59s), "12.31.0999. 23:59:59"},
      {"more than 292 years back saturates, still the full date", at(1500y / June / 1, 12h), "06.01.1500. 12:00:00"},
      {"year 1 BC is year 0", at(0y / March / 15, 12h), "03.15.0000. 12:00:00"},
      {"44 BC", at(-43y / March / 15, 12h), "03.15.-0043. 12:00:00"},
      {"far future saturates into the minutes branch", at(10000y / January / 1, 0s), "Prije -153722868 minuta."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(age_label(c.created_at, kNow), c.want) << c.what;
  }
}

// Ids 0, 4 and -7 match no named source and must take the default label.
TEST(SourceName, Table) {
  const std::pair<int64_t, const char*> cases[] = {
      {KlixSource, "klix"}, {SrpskainfoSource, "srpskainfo"}, {BljesakSource, "bljesak"}, {0, "zarnik"}, {4, "zarnik"},
      {-7, "zarnik"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(SourceName(id), want) << id;
}

// Only the line feed is replaced; a carriage return before it stays, in front of the inserted tag.
TEST(ContentLineBreaks, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\nb\n", "a<br>\nb<br>\n"},
      {"no breaks <b>here</b>", "no breaks <b>here</b>"},
      {"a\r\nb", "a\r<br>\nb"},
      {"\n\n", "<br>\n<br>\n"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(content_line_breaks(in), want) << in;
}

}  // namespace
}  // namespace model
