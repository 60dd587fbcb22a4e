// Calls from templates: methods of times, durations, months and weekdays, and
// the predefined functions through their table. For the methods:
// what they print (the expectations are the reference engine's output for the
// same templates and data), and the errors for a wrong argument count, a
// wrong argument type, a method with several results and an unknown name;
// and layouts at the edges of the calendar and of zone offsets.
#include <gtest/gtest.h>

#include "lib/tmpl/exec/methods.h"
#include "lib/tmpl/time/timefmt.h"
#include "lib/tmpl/tmpl.h"

namespace tmpl {
namespace {

// Gives each test the same data map and a helper that parses and runs one template against it.
// Googletest builds a new fixture object per test, so the tests share no state.
class Methods : public testing::Test {
 public:
  // The expected texts depend on these exact values. c lies 19851890.5 seconds after t, which is
  // the 5514h24m50.5s seen in the cases. n is an int64 so that it differs in type from literals,
  // which are int, and s is a layout that can be piped into Format.
  Methods() {
    data = Map{
        // 2022-03-14T08:05:09.5+01:00, a zone without a name.
        {"t", Value::time(make_time(1647241509, 500000000, 3600, ""))},
        // 2022-10-30T02:30:00+01:00 CET.
        {"c", Value::time(make_time(1667093400, 0, 3600, "CET"))},
        {"z", Value::time(Time{0, 0, 0, "", true})},
        {"n", Value::integer(5, IntType::Int64)},
        {"s", Value::string("2006")},
    };
  }

  // Both members can be filled at once: output written before a failure is kept beside the error
  // message.
  struct Result {
    std::string out;
    std::string err;
  };

  // Parses src as the only template of a set and executes it with the data map as dot. escaped
  // chooses execute, which applies the contextual escaping, over execute_text.
  Result run(std::string_view src, bool escaped = false) {
    // The name "t" given here is the one the execute calls below ask for, so the two must agree.
    // It has nothing to do with the data key of the same name.
    SourceFile files[] = {SourceFile("t", std::string(src))};
    auto set = Set::parse(files);
    // A parse failure comes back in err under a prefix of its own, so it can be told from an
    // execution error in a failed check.
    if (!set) return {"", "PARSE: " + set.error().message};
    StringSink sink;
    auto r =
        escaped ? set->execute("t", Value::map_ref(&data), sink) : set->execute_text("t", Value::map_ref(&data), sink);
    // The output is returned even on failure, which lets a test check what was written before the
    // error.
    return {sink.out, r ? "" : r.error().message};
  }

  // The templates receive a reference to this map, not a copy, so it has to outlive each
  // execution. Being a fixture member ensures that.
  Map data;
};

// Covers layouts, accessors, arithmetic and the text of each result type. Layout elements are
// matched inside longer words too: "1.5" prints "3.9", because 1 is the month and 5 the second,
// and "20066" prints "20226", the year and a literal 6.
TEST_F(Methods, PrintLikeTheReference) {
  // One row checks many calls at once, with their results separated by spaces. In the AddDate row,
  // 0 -2 -14 from 14 March leads to day 0 of January, which is 31 December 2021.
  struct Case {
    // Sources that contain quotes are written as raw strings, so they read just as they would in a
    // template.
    const char* src;
    // The exact output. Long texts are split into adjacent literals that the compiler joins, so a
    // space at the end of one piece is part of the expectation.
    const char* want;
  } cases[] = {
      {R"({{.t.Format "Mon Monday Jan January 1 01 2 02 _2 002 __2 06 2006 _2006"}})",
       "Mon Monday Mar March 3 03 14 14 14 073  73 22 2022 _2022"},
      {R"({{.t.Format "15 3 03 4 04 5 05 PM pm .0 .000 .999 ,9 .9999999999 MST -07 -0700 -07:00 -070000 -07:00:00"}})",
       "08 8 08 5 05 9 09 AM am .5 .500 .5 ,5 .5 +0100 +01 +0100 +01:00 +010000 +01:00:00"},
      {R"({{.t.UTC.Format "Z07 Z0700 Z07:00 Z070000 Z07:00:00 MST"}} {{.c.Format "MST Z07:00"}} {{.z.Format "MST Z07:00 2006"}})",
       "Z Z Z Z Z UTC CET +01:00 UTC Z 0001"},
      {R"({{.t.Format "Janx Monx Jan2 Mon. MSTx 1.5 __ _ 20066"}})", "Janx Monx Mar14 Mon. +0100x 3.9 __ _ 20226"},
      {"{{.t}} {{.t.UTC}} {{.z}} {{.c}} {{.t.String}} {{.t.GoString}} {{.t.UTC.GoString}}",
       "2022-03-14 08:05:09.5 +0100 +0100 2022-03-14 07:05:09.5 +0000 UTC 0001-01-01 00:00:00 +0000 UTC "
       "2022-10-30 02:30:00 +0100 CET 2022-03-14 08:05:09.5 +0100 +0100 "
       "time.Date(2022, time.March, 14, 8, 5, 9, 500000000, time.Location(\"\")) "
       "time.Date(2022, time.March, 14, 7, 5, 9, 500000000, time.UTC)"},
      {"{{.t.Year}} {{.t.Month}} {{.t.Day}} {{.t.Hour}} {{.t.Minute}} {{.t.Second}} {{.t.Nanosecond}} {{.t.YearDay}} "
       "{{.t.Weekday}} {{.t.IsZero}} {{.z.IsZero}}",
       "2022 March 14 8 5 9 500000000 73 Monday false true"},
      {"{{.t.Unix}} {{.t.UnixMilli}} {{.t.UnixMicro}} {{.t.UnixNano}} {{.z.Unix}}",
       "1647241509 1647241509500 1647241509500000 1647241509500000000 -62135596800"},
      {R"({{printf "%d %d %v %s %T %T %T %T %x" .t.Month .t.Weekday .t.Month .t.Weekday .t.Month .t.Weekday .t.Unix .t.Year .t.Month}})",
       "3 1 March Monday time.Month time.Weekday int64 int 4d61726368"},
      {"{{.t.Add 3600000000000}} {{.t.Add -1}} {{.t.AddDate 0 -2 -14}} {{.t.AddDate 0 11 17}} {{.z.AddDate -1 0 0}}",
       "2022-03-14 09:05:09.5 +0100 +0100 2022-03-14 08:05:09.499999999 +0100 +0100 2021-12-31 08:05:09.5 +0100 +0100 "
       "2023-03-03 08:05:09.5 +0100 +0100 0000-01-01 00:00:00 +0000 UTC"},
      // Multiples are counted from the zero time in UTC: days start at
      // midnight UTC, weeks on Mondays.
      {"{{.t.Truncate 3600000000000}} {{.t.Round 1000000000}} {{.t.Round 0}} {{.t.Truncate 604800000000000}} "
       "{{.t.Round 86400000000000}}",
       "2022-03-14 08:00:00 +0100 +0100 2022-03-14 08:05:10 +0100 +0100 2022-03-14 08:05:09.5 +0100 +0100 "
       "2022-03-14 01:00:00 +0100 +0100 2022-03-14 01:00:00 +0100 +0100"},
      // Differences beyond the duration range saturate.
      {"{{.t.Sub .z}} {{.z.Sub .t}} {{.t.Sub .c}} {{(.c.Sub .t).Hours}} {{(.c.Sub .t).Minutes}} {{(.c.Sub "
       ".t).Seconds}}",
       "2562047h47m16.854775807s -2562047h47m16.854775808s -5514h24m50.5s 5514.414027777778 330864.8416666667 "
       "1.98518905e+07"},
      {"{{(.t.Sub .c).Round 3600000000000}} {{(.t.Sub .c).Truncate 60000000000}} {{(.t.Sub .c).Abs}} "
       "{{(.c.Sub .t).Milliseconds}} {{(.t.Sub .t)}} {{(.t.Sub (.t.Add 1500))}} {{(.t.Sub (.t.Add 1500000))}}",
       "-5514h0m0s -5514h24m0s 5514h24m50.5s 19851890500 0s -1.5µs -1.5ms"},
      {"{{.t.Before .c}} {{.t.After .c}} {{.t.Equal .t.UTC}} {{eq .t.Month 3}} {{lt .t.Year 2023}} {{.t.Month.String}} "
       "{{.t.Weekday.String}} {{(.t.Sub .z).String}}",
       "true false true true true March Monday 2562047h47m16.854775807s"},
      {R"({{with $d := .t.Sub .z}}{{printf "%d %v %s %T" $d $d $d $d}}{{end}} {{printf "%T %T %d" .n .t.Unix 7}})",
       "9223372036854775807 2562047h47m16.854775807s 2562047h47m16.854775807s time.Duration int64 int64 7"},
      {R"({{(.t.AddDate 0 0 1).Format "2006-01-02"}} {{((.t.AddDate 0 1 0).UTC).Weekday}} {{.t.UTC.UTC.UTC.Hour}})",
       "2022-03-15 Thursday 7"},
      {R"({{.t.AddDate 1 2 (len "abc")}} {{.t | .t.Sub}} {{.s | .t.Format}})",
       "2023-05-17 08:05:09.5 +0100 +0100 0s 2022"},
      {R"({{$t := .t}}{{$t.Format "2006"}} {{$.t.Year}} {{with .t}}{{.Month}}{{end}})", "2022 2022 March"},
  };
  for (const auto& c : cases) {
    // Each call parses its template anew and writes to a new sink, so a case does not depend on
    // the ones before it.
    Result r = run(c.src);
    // Checked before the output so that a failing template shows its error first. EXPECT lets the
    // remaining cases run, and the source text names the one that failed.
    EXPECT_EQ(r.err, "") << c.src;
    EXPECT_EQ(r.out, c.want) << c.src;
  }
}

// Pins which check wins as well as the wording. Too many arguments to Zone are reported as a wrong
// count, although its two results would be refused too. Types are strict for data but not for
// literals: Add takes the literal 1 yet refuses n, an int64, and also an int that arrives through
// a pipe.
TEST_F(Methods, Errors) {
  struct Case {
    const char* src;
    const char* want;  // the end of the error text
  } cases[] = {
      {"{{.t.Zone}}", "<.t.Zone>: can't call method/function \"Zone\" with 2 results"},
      {"{{.t.Date}}", "can't call method/function \"Date\" with 3 results"},
      {"{{.t.Clock}}", "can't call method/function \"Clock\" with 3 results"},
      {"{{.t.ISOWeek}}", "can't call method/function \"ISOWeek\" with 2 results"},
      {"{{.t.ZoneBounds}}", "can't call method/function \"ZoneBounds\" with 2 results"},
      // The argument count is checked before the result count.
      {"{{.t.Zone 1}}", "wrong number of args for Zone: want 0 got 1"},
      {"{{.t.Format}}", "<.t.Format>: wrong number of args for Format: want 1 got 0"},
      {R"({{.t.Format "a" "b"}})", "wrong number of args for Format: want 1 got 2"},
      {"{{.t.Year 1}}", "wrong number of args for Year: want 0 got 1"},
      {R"({{"x" | .t.Year}})", "wrong number of args for Year: want 0 got 1"},
      {"{{.t.Format.Year}}", "wrong number of args for Format: want 1 got 0"},
      {"{{.t.Month.String 1}}", "wrong number of args for String: want 0 got 1"},
      {"{{.t.Format 1}}", "<1>: expected string; found 1"},
      {"{{.t.Format .t}}", "<.t>: wrong type for value; expected string; got time.Time"},
      {"{{.t.Format nil}}", "<nil>: cannot assign nil to string"},
      {"{{.t.Format .missing}}", "<.missing>: invalid value; expected string"},
      {R"({{.t.Add "1h"}})", "<\"1h\">: expected integer; found \"1h\""},
      {"{{.t.Add 1.5}}", "<1.5>: expected integer; found 1.5"},
      {"{{.t.Add .n}}", "<.n>: wrong type for value; expected time.Duration; got int64"},
      {"{{.t.AddDate 1 2 .n}}", "<.n>: wrong type for value; expected int; got int64"},
      {"{{.t.Before 1}}", "<1>: can't handle 1 for arg of type time.Time"},
      {"{{.t.Before .n}}", "wrong type for value; expected time.Time; got int64"},
      {"{{.t.Before nil}}", "cannot assign nil to time.Time"},
      {"{{3600000000000 | .t.Add}}", "wrong type for value; expected time.Duration; got int"},
      {"{{.t.Foo}}", "<.t.Foo>: can't evaluate field Foo in type time.Time"},
      {"{{.t.wall}}", "wall is an unexported field of struct type time.Time"},
      {"{{.t.Month.Foo}}", "can't evaluate field Foo in type time.Month"},
      {"{{(.t.Sub .z).Foo}}", "can't evaluate field Foo in type time.Duration"},
      {"{{.n.Foo}}", "can't evaluate field Foo in type int64"},
      {"{{.t.Year.Foo}}", "can't evaluate field Foo in type int"},
  };
  for (const auto& c : cases) {
    // The leading "a" is plain text ahead of the failing action.
    Result r = run(std::string("a") + c.src);
    // Text before the action must have reached the sink, and the action itself must have added
    // nothing.
    EXPECT_EQ(r.out, "a") << c.src;
    // Only the end is compared, so the part of the message in front of it is left open. The full
    // message is printed on a mismatch.
    EXPECT_TRUE(r.err.ends_with(c.want)) << c.src << "\n  got: " << r.err;
  }
}

// Every predefined function is called through the builtins table: its
// argument count, its typed parameter (printf's format), its own errors, and
// the integer types of page data against those of literals and counts.
TEST_F(Methods, BuiltinsTable) {
  // Two layers of errors appear here. "eq" without arguments fails the executor's count check,
  // while "eq 1" passes it and fails inside the function, which shows as "error calling eq". The
  // last row shows lazy evaluation: "and 1 0 .t.Foo" stops at 0 and "or 0 2 .t.Foo" at 2, so the
  // unknown field is not reached and causes no error.
  struct Case {
    const char* src;
    const char* want;  // the end of the error text, or the output when it starts with '='
  } cases[] = {
      {"{{not}}", "wrong number of args for not: want 1 got 0"},
      {"{{not 1 2}}", "wrong number of args for not: want 1 got 2"},
      {"{{len}}", "wrong number of args for len: want 1 got 0"},
      {"{{index}}", "wrong number of args for index: want at least 1 got 0"},
      {"{{slice}}", "wrong number of args for slice: want at least 1 got 0"},
      {"{{printf}}", "wrong number of args for printf: want at least 1 got 0"},
      {"{{printf 1}}", "<1>: expected string; found 1"},
      {"{{printf .t}}", "<.t>: wrong type for value; expected string; got time.Time"},
      {"{{.n | printf}}", "wrong type for value; expected string; got int64"},
      {"{{eq}}", "wrong number of args for eq: want at least 1 got 0"},
      {"{{eq 1}}", "error calling eq: missing argument for comparison"},
      {"{{ne 1}}", "wrong number of args for ne: want 2 got 1"},
      {"{{lt 1 2 3}}", "wrong number of args for lt: want 2 got 3"},
      {"{{call}}", "wrong number of args for call: want at least 1 got 0"},
      {"{{call 1}}", "error calling call: non-function of type int"},
      {"{{and}}", "wrong number of args for and: want at least 1 got 0"},
      {"{{or}}", "wrong number of args for or: want at least 1 got 0"},
      {"{{len .n}}", "error calling len: len of type int64"},
      {"{{lt .n 1.5}}", "error calling lt: incompatible types for comparison"},
      {R"({{index "ab" 0 | printf "%T"}} {{eq .n 5}} {{printf "%T %T" (len "x") .n}})", "=uint8 true int int64"},
      {"{{print}}{{html}}{{js}}{{urlquery}}{{println}}", "=\n"},
      {"{{and 1 0 .t.Foo}} {{or 0 2 .t.Foo}}", "=0 2"},
  };
  for (const auto& c : cases) {
    Result r = run(c.src);
    // The first character chooses the kind of check, so an expected error text must not itself
    // start with '='.
    if (c.want[0] == '=') {
      EXPECT_EQ(r.err, "") << c.src;
      // Adding 1 skips the marker. For the row of calls without arguments just "\n" remains:
      // println writes the newline and the other four write nothing.
      EXPECT_EQ(r.out, c.want + 1) << c.src;
    } else {
      // On this branch the output is not looked at, only the end of the error.
      EXPECT_TRUE(r.err.ends_with(c.want)) << c.src << "\n  got: " << r.err;
    }
  }
}

// Named integers reach script as their text, times as RFC 3339 text, data
// integers as numbers.
TEST_F(Methods, InScript) {
  // Passing true runs the contextual escaper, the only use of it in these tests. Subtracting 3000
  // years from 2022 gives year -978, outside what the JSON form of a time allows, so that action
  // has to produce null and a comment with the reason instead of failing.
  Result r =
      run("<script>{{.t.Month}} {{.t.Sub .c}} {{.t.Unix}} {{.n}} {{.t}} {{.t.AddDate -3000 0 0}}</script>", true);
  EXPECT_EQ(r.err, "");
  // The comparison is exact, including the spaces the escaper puts around numbers and null, while
  // quoted text gets none.
  EXPECT_EQ(
      r.out,
      "<script>\"March\" \"-5514h24m50.5s\"  1647241509   5  \"2022-03-14T08:05:09.5+01:00\"  /* json: error "
      "calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999] */null </script>");
}

// Years before 1 and after 9999, a leap year's last day, offsets with
// seconds and below a minute (the reference's own output for each).
TEST(TimeFormat, CalendarAndOffsetEdges) {
  // Each row is one instant and zone, all formatted with the same layout.
  struct Case {
    // Seconds since 1970 in UTC, before the offset is applied. 951782400 is midnight on 29
    // February 2000, and the offset of -3600 moves the display back to 23:00 on the 28th, day 059.
    int64_t seconds;
    // The layout's ".000" cuts the fraction and does not round it: 999999999 prints as .999 and 7
    // as .000.
    int32_t nanos;
    // Seconds east of UTC. 5407 is 1 h 30 min 7 s, so midnight UTC is shown as 01:30:07; the short
    // form +0130 drops the seconds and +01:30:07 keeps them.
    int32_t offset;
    // An empty name makes the MST element print the numeric offset instead, such as +0130.
    const char* zone;
    // Years before 1 appear as 0000 or with a minus sign. The row one second before the zero time
    // falls on day 366, since year 0 counts as a leap year.
    const char* want;
  } cases[] = {
      {-62293996800, 0, 0, "", "-0005 05 12-25 359 Mon 16:00:00.000 +0000 +00:00:00 Z"},
      {-62135596801, 999999999, 0, "", "0000 00 12-31 366 Sun 23:59:59.999 +0000 +00:00:00 Z"},
      {327403382400, 7, 5407, "", "12345 45 01-01 001 Mon 01:30:07.000 +0130 +01:30:07 +01"},
      {0, 0, -30, "", "1969 69 12-31 365 Wed 23:59:30.000 +0000 +00:00:-30 +00"},
      {951782400, 0, -3600, "X", "2000 00 02-28 059 Mon 23:00:00.000 X -01:00:00 -01"},
      {-210866803200, 0, 0, "UTC", "-4713 13 11-24 328 Mon 00:00:00.000 UTC +00:00:00 Z"},
  };
  for (const auto& c : cases) {
    // A new string for every row, because append_time_format adds to what is already there.
    std::string out;
    // One layout covers full and two-digit year, date, day of the year, weekday, milliseconds,
    // zone name and offset with seconds. The final Z07 prints Z for a zero offset and the hours
    // otherwise.
    append_time_format(out, make_time(c.seconds, c.nanos, c.offset, c.zone),
                       "2006 06 01-02 002 Mon 15:04:05.000 MST -07:00:00 Z07");
    // The seconds value differs in every row, so it is enough to identify the failing one.
    EXPECT_EQ(out, c.want) << c.seconds;
  }
}

}  // namespace
}  // namespace tmpl
