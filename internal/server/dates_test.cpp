/*
 * Pins down the accepted date texts, the exact wording of each refusal, the date formatting and
 * the day links. Parsing and formatting need no set-up, while the link tests depend on the local
 * zone and so run in a fixture that switches TZ and puts it back. Instants are given in UTC, which
 * makes the effect of the zone visible in the expected addresses.
 */
#include "internal/server/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace server {
namespace {

using namespace std::chrono;

TEST(ParseDate, AcceptsExactlyExistingFourDigitDates) {
  struct Case {
    const char* text;
    int y;
    unsigned m, d;
  };
  // The leap days cover an ordinary leap year and 2000, which is one because it divides by 400;
  // 1900 is refused in the next test. Years 0000 and 9999 are the ends of the four-digit range.
  for (Case c : {Case{"2022-03-14", 2022, 3, 14}, Case{"2024-02-29", 2024, 2, 29}, Case{"2000-02-29", 2000, 2, 29},
                 Case{"0000-01-01", 0, 1, 1}, Case{"9999-12-31", 9999, 12, 31}}) {
    auto r = parse_date(c.text);
    // Stops the test before `*r` is read from a failed result. The streamed r.error() is evaluated
    // only on failure, when there is an error to read.
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, year_month_day(year{c.y}, month{c.m}, day{c.d})) << c.text;
  }
}

TEST(ParseDate, RefusesEverythingElseSayingWhat) {
  struct Case {
    std::string_view text;
    const char* error;
  };
  // The quoted remainder shows how far parsing got: "2022-1-05" loses its year and first dash
  // before the month fails on "1-05". Range errors come only once the whole text has the right
  // shape, and name no remainder.
  const Case cases[] = {
      {"2022-1-05", R"(parsing time "2022-1-05" as "2006-01-02": cannot parse "1-05" as "01")"},
      {"22-01-05", R"(parsing time "22-01-05" as "2006-01-02": cannot parse "22-01-05" as "2006")"},
      {"10000-01-01", R"(parsing time "10000-01-01" as "2006-01-02": cannot parse "0-01-01" as "-")"},
      {"2022/01/01", R"(parsing time "2022/01/01" as "2006-01-02": cannot parse "/01/01" as "-")"},
      {"2022-01-0a", R"(parsing time "2022-01-0a" as "2006-01-02": cannot parse "0a" as "02")"},
      {"2022-01-", R"(parsing time "2022-01-" as "2006-01-02": cannot parse "" as "02")"},
      {"", R"(parsing time "" as "2006-01-02": cannot parse "" as "2006")"},
      {"+202-01-05", R"(parsing time "+202-01-05" as "2006-01-02": cannot parse "+202-01-05" as "2006")"},
      {" 2022-01-05", R"(parsing time " 2022-01-05" as "2006-01-02": cannot parse " 2022-01-05" as "2006")"},
      {"2022-01-011", R"(parsing time "2022-01-011": extra text: "1")"},
      {"2022-02-29", R"(parsing time "2022-02-29": day out of range)"},
      {"1900-02-29", R"(parsing time "1900-02-29": day out of range)"},
      {"2022-04-31", R"(parsing time "2022-04-31": day out of range)"},
      {"2022-01-00", R"(parsing time "2022-01-00": day out of range)"},
      {"2022-13-01", R"(parsing time "2022-13-01": month out of range)"},
      {"2022-00-10", R"(parsing time "2022-00-10": month out of range)"},
      // Outside input is quoted byte by byte, so the message stays ASCII.
      {"\"2\xc3\xa9\n", R"(parsing time "\"2\xc3\xa9\n" as "2006-01-02": cannot parse "\"2\xc3\xa9\n" as "2006")"},
  };
  for (const Case& c : cases) {
    auto r = parse_date(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(DateText, PadsAndKeepsEveryYearDigit) {
  EXPECT_EQ(iso_date_text(year{2022} / 3 / 4), "2022-03-04");
  EXPECT_EQ(iso_date_text(year{7} / 1 / 1), "0007-01-01");
  EXPECT_EQ(iso_date_text(year{10000} / 1 / 1), "10000-01-01");
  EXPECT_EQ(iso_date_text(year{-1} / 12 / 31), "-0001-12-31");
}

// Runs the body with the process's local zone set to `zone`.
class LocalZone : public ::testing::Test {
 protected:
  // tzset() is needed because localtime_r is not required to notice a changed TZ by itself.
  void use(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Runs after a failed assertion too, so the zone does not leak into later tests. A TZ that was
  // absent at the start is removed again.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Initialised when the fixture is constructed, before the body can call use(). It holds a copy
  // of the text, since a later setenv may invalidate the pointer from getenv.
  std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// Depends on no time zone, so it gives the same instant whichever zone is in use.
sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm) {
  return sys_days{year{y} / m / d} + hours{hh} + minutes{mm};
}

TEST_F(LocalZone, DayLinksComeFromTheDateAndTodayFromTheLocalZone) {
  use("Europe/Sarajevo");
  // 23:30 UTC on 14 March is already 15 March in Sarajevo.
  auto now = utc(2022, 3, 14, 23, 30);
  struct Case {
    year_month_day day;
    const char* previous;
    const char* next;
  };
  // Today is 15 March here, so only the page of the 14th has "/" as its next address. The last two
  // rows cross the edges of the four-digit years: both the five-digit year and the negative one
  // must be formatted, though parse_date would refuse them.
  const Case cases[] = {
      {year{2022} / 3 / 14, "/dan/2022-03-13", "/"},  // the following day is today
      {year{2022} / 3 / 13, "/dan/2022-03-12", "/dan/2022-03-14"},
      {year{2022} / 3 / 15, "/dan/2022-03-14", "/dan/2022-03-16"},  // today links to tomorrow
      {year{2024} / 2 / 29, "/dan/2024-02-28", "/dan/2024-03-01"},
      {year{2021} / 12 / 31, "/dan/2021-12-30", "/dan/2022-01-01"},
      {year{9999} / 12 / 31, "/dan/9999-12-30", "/dan/10000-01-01"},
      {year{0} / 1 / 1, "/dan/-0001-12-31", "/dan/0000-01-02"},
  };
  for (const Case& c : cases) {
    DayLinks l = day_links(c.day, now);
    EXPECT_EQ(l.previous, c.previous) << iso_date_text(c.day);
    EXPECT_EQ(l.next, c.next) << iso_date_text(c.day);
  }
}

TEST_F(LocalZone, FrontPagePreviousIsTheInstantADayBack) {
  use("Europe/Sarajevo");
  // An ordinary day.
  EXPECT_EQ(front_previous_path(utc(2022, 3, 14, 12, 0)), "/dan/2022-03-13");
  // 00:30 CEST on 28 March, the day after summer time began: 24 hours back
  // is 23:30 CET on 26 March, two calendar days back.
  EXPECT_EQ(front_previous_path(utc(2022, 3, 27, 22, 30)), "/dan/2022-03-26");
  // 23:30 CET on 30 October, the day summer time ended: 24 hours back is
  // 00:30 CEST the same day.
  EXPECT_EQ(front_previous_path(utc(2022, 10, 30, 22, 30)), "/dan/2022-10-30");
  // In a zone without clock changes the same instant reads 22:30 on 27 March, and 24 hours back is
  // simply the calendar day before. The second call to use() also shows that a zone can be
  // replaced within one test.
  use("UTC");
  EXPECT_EQ(front_previous_path(utc(2022, 3, 27, 22, 30)), "/dan/2022-03-26");
  // One minute before midnight UTC is still the 27th; under the Sarajevo rules it would already be
  // the 28th.
  EXPECT_EQ(iso_date_text(local_date(utc(2022, 3, 27, 23, 59))), "2022-03-27");
}

}  // namespace
}  // namespace server
