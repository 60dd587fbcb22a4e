// Formatting of values: printf verbs and flags, %v of every kind, Sprint
// spacing and the two time layouts. Expected texts are what the reference
// formatter prints for the same operands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/tmpl/format/print.h"
#include "lib/tmpl/format/printf.h"
#include "lib/tmpl/time/timefmt.h"

namespace tmpl {
namespace {

// Short builders that keep the tables below readable. Integers made here have the plain type that
// %T prints as "int"; rows that need another integer type call Value::integer with an IntType.
Value i(int64_t i) { return Value::integer(i); }
Value f(double f) { return Value::floating(f); }
// Takes a C string, so the text stops at the first zero byte. The %q row with an embedded zero
// therefore builds its operand from a std::string with an explicit length of 7.
Value s(const char* s) { return Value::string(s); }

// One row covers several directives split by '|', so operands are consumed from left to right
// across the whole format. Adding or removing a directive shifts the operands of those after it,
// unless it is %%, which takes none.
TEST(Printf, MatchesReferenceFormatting) {
  // Infinities and NaN are expected to print as words under float verbs, still padded to the
  // width: %5.1f of +Inf gives " +Inf".
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* format;
    std::vector<Value> args;
    // Rounding in the wanted text follows the stored double, not the decimal in the source. 2.675
    // is held slightly below that value, so %.2f gives 2.67, while 2.5 is exact and the tie goes
    // to the even digit, so %.0f gives 2.
    const char* want;
  } cases[] = {
      {"%d|%5d|%-5d|%05d|%+d|% d|%.3d|%x|%#x|%X|%#o|%O|%b|%#b",
       {i(42), i(42), i(42), i(-42), i(42), i(42), i(7), i(-255), i(255), i(255), i(8), i(8), i(5), i(5)},
       "42|   42|42   |-0042|+42| 42|007|-ff|0xff|FF|010|0o10|101|0b101"},
      {"%c|%q|%U|%#U|%+q",
       {i(0x1F600), i('a'), i(0x1F600), i('x'), i(0xe9)},
       "\xF0\x9F\x98\x80|'a'|U+1F600|U+0078 'x'|'\\u00e9'"},
      {"%e|%E|%f|%.2f|%8.3f|%-8.2f|%+.1e|%.0f|%08.3f",
       {f(1234.5678), f(1234.5678), f(1234.5678), f(2.675), f(3.14159), f(3.14159), f(12345.678), f(2.5), f(-3.14159)},
       "1.234568e+03|1.234568E+03|1234.567800|2.67|   3.142|3.14    |+1.2e+04|2|-003.142"},
      {"%g|%g|%g|%g|%g|%G|%.3g|%#g|%v|%v",
       {f(100000.0), f(1000000.0), f(1e-5), f(0.0001), f(123456789.0), f(1e21), f(1234.0), f(1.0), f(1e20), f(0.1)},
       "100000|1e+06|1e-05|0.0001|1.23456789e+08|1E+21|1.23e+03|1.00000|1e+20|0.1"},
      {"%v|%v|%f|%+v|% v|%5.1f", {f(inf), f(nan), f(-inf), f(inf), f(nan), f(inf)}, "+Inf|NaN|-Inf|+Inf| NaN| +Inf"},
      {"%s|%10s|%-10s|%.2s|%q|%+q|%#q|%#q|%x|% x|%#x|%X|%05s",
       {s("h\xC3\xA9llo"), s("ab"), s("ab"), s("h\xC3\xA9llo"), s("tab\there"), s("h\xC3\xA9llo"), s("back`q"),
        s("plain"), s("hi"), s("hi"), s("hi"), s("hi"), s("ab")},
       "h\xC3\xA9llo|        ab|ab        |h\xC3\xA9|\"tab\\there\"|\"h\\u00e9llo\"|\"back`q\"|`plain`|6869|68 69|"
       "0x6869|6869|000ab"},
      {"%q|%q|%+q",
       {Value::string(std::string("\x00\x7f\xC2\xA0\xE2\x80\x8B", 7)), s("\xff"), s("\xE6\x97\xA5")},
       "\"\\x00\\x7f\\u00a0\\u200b\"|\"\\xff\"|\"\\u65e5\""},
      {"%6.2v|%-6v|%06v|%t|%5t",
       {f(3.14159), s("ab"), i(12), Value::boolean(true), Value::boolean(false)},
       "   3.1|ab    |000012|true|false"},
      {"%x|%X|%.3x|%o", {s("h\xC3\xA9llo"), s("<b>"), s("abcdef"), i(64)}, "68c3a96c6c6f|3C623E|616263|100"},
      {"%.0e|%.1f|%.10f|%e|%g|%g",
       {f(5.5), f(0.05), f(0.1), f(0.0), f(0.0), f(-0.0)},
       "6e+00|0.1|0.1000000000|0.000000e+00|0|-0"},
      {"%3c|%-4q|%08d|%-08d|%+08d|%x",
       {i('z'), i('y'), i(-12), i(-12), i(12), i(-1)},
       "  z|'y' |-0000012|-12     |+0000012|-1"},
      {"%%|%5%|%d%%", {i(50)}, "%|%|50%"},
      {"%*d|%-*d|%.*f|%*d", {i(5), i(1), i(4), i(2), i(2), f(3.14159), s("x"), i(3)}, "    1|2   |3.14|%!(BADWIDTH)3"},
      // Misuse is reported in the output, never as an error.
      {"%d %s", {i(1)}, "1 %!s(MISSING)"},
      {"%d", {i(1), i(2), s("x")}, "1%!(EXTRA int=2, string=x)"},
      {"%z|%d|%s|%t", {i(1), s("x"), i(1), i(1)}, "%!z(int=1)|%!d(string=x)|%!s(int=1)|%!t(int=1)"},
      {"%!|%", {}, "%!!(MISSING)|%!(NOVERB)"},
      {"%v|%d|%s", {Value::nil(), Value::missing(), Value::nil()}, "<nil>|%!d(<nil>)|%!s(<nil>)"},
      // Containers apply the verb to their elements.
      {"%v %d %s %x",
       {Value::list({i(1), s("a"), Value::nil()}), Value::list({i(1), i(2)}), Value::list({s("a"), s("b")}),
        Value::list({s("hi"), i(255)})},
       "[1 a <nil>] [1 2] [a b] [6869 ff]"},
      {"%T %T %T %T %T",
       {i(1), f(1), s("s"), Value::string("h", Kind::HTML), Value::nil()},
       "int float64 string template.HTML <nil>"},
  };
  // In the row with "*", 5 is a width and 1 its value, then 4 and 2, then precision 2 for 3.14159.
  // The last "*" meets the text "x", which is used up although it is no width, so 3 is still
  // printed after the BADWIDTH marker.
  for (const auto& c : cases) {
    std::string out;
    append_printf(out, c.format, c.args);
    // The format is attached to a failure because all rows share this one line. EXPECT_EQ does not
    // stop the loop, so one run shows each row that differs.
    EXPECT_EQ(out, c.want) << c.format;
  }
}

// A sample record with an integer, plain text, HTML text and a time, used to see how each kind of
// field prints inside a record.
struct Art {
  int64_t id;
  std::string title, content;
  Time created;
};
// Field order here is the order in the expected texts. Each getter casts the untyped pointer back
// to Art, so a Value built with this type must be given the address of an Art.
const RecordType kArt{
    "model.DisplayArticle",
    {{"ID", [](const void* p) { return Value::integer(static_cast<const Art*>(p)->id, IntType::Int64); }},
     {"Title", [](const void* p) { return Value::text_ref(static_cast<const Art*>(p)->title); }},
     {"Content", [](const void* p) { return Value::text_ref(static_cast<const Art*>(p)->content, Kind::HTML); }},
     {"CreatedAt", [](const void* p) { return Value::time(static_cast<const Art*>(p)->created); }}}};

// The language's own syntax (%#v), the binary and hexadecimal forms of
// floats, explicit operand numbers, flags inside misuse markers, and the
// integer types: the reference formatter's output for the same operands.
TEST(Printf, GoSyntaxFloatsIndexesAndTypes) {
  // The same second seen in two zones: 07:05:09 in UTC and, 3600 seconds ahead, 08:05:09. The
  // second also has half a second and an empty zone name, which %#v is expected to show as
  // time.Location("").
  const Time utc = make_time(1647241509, 0, 0, "UTC");          // 2022-03-14 07:05:09 UTC
  const Time cet = make_time(1647241509, 500000000, 3600, "");  // 08:05:09.5 +01:00, unnamed
  const Art art{7, "T", "<p>", utc};
  // The last member marks the zero time. With it set, the expected text is year 1, although a
  // seconds count of 0 would otherwise mean 1970.
  const Art zero_art{0, "", "", Time{0, 0, 0, "", true}};
  // Prints as -42 under %#v, just as a plain int would; the integer type shows up in %T and in
  // misuse markers.
  Value i64 = Value::integer(-42, IntType::Int64);
  // The row of operand numbers uses 1, 6 and 3. %[2]*[1]d takes 6 as the width and prints 1 in six
  // columns. That leaves operand 2 as the next one, so the following "%d %d %[1]d %d" prints 6, 3,
  // 1 and again 6.
  struct Case {
    const char* format;
    std::vector<Value> args;
    // Under %b a float is an integer times a power of two: 1.0 is 4503599627370496p-52, that is
    // 2^52 times 2^-52. In "%!f(int64=5)" the verb is '!', which uses up an operand and writes a
    // marker; the rest, from 'f' on, is literal text.
    const char* want;
  } cases[] = {
      {"%#v|%#v|%#v|%#v|%#v|%#v|%#v",
       {i(5), i64, Value::integer(97, IntType::Uint8), f(3.5), f(1e21), s("a\"b"), Value::string("<b>", Kind::HTML)},
       "5|-42|0x61|3.5|1e+21|\"a\\\"b\"|\"<b>\""},
      {"%#v|%#v|%#v",
       {Value::list({i(1), s("x"), Value::nil(), f(2.5)}),
        Value::map(Map{{"b", s("x")}, {"a", Value::integer(1, IntType::Int64)}, {"n", Value::nil()}}), Value::nil()},
       "[]interface {}{1, \"x\", interface {}(nil), 2.5}|map[string]interface {}{\"a\":1, \"b\":\"x\", \"n\":interface "
       "{}(nil)}|<nil>"},
      {"%#v",
       {Value::record(&kArt, &art)},
       "model.DisplayArticle{ID:7, Title:\"T\", Content:\"<p>\", CreatedAt:time.Date(2022, time.March, 14, 7, 5, 9, 0, "
       "time.UTC)}"},
      {"%#v|%#v|%#v|%#v",
       {Value::time(cet), Value::integer(3, IntType::Month), Value::integer(90000000000, IntType::Duration),
        Value::integer(1, IntType::Weekday)},
       "time.Date(2022, time.March, 14, 8, 5, 9, 500000000, time.Location(\"\"))|3|90000000000|1"},
      {"%b|%b|%b|%+b|%b|%b",
       {f(1.0), f(0.0), f(-3.5), f(2.0), f(std::numeric_limits<double>::denorm_min()),
        f(std::numeric_limits<double>::max())},
       "4503599627370496p-52|0p-1074|-7881299347898368p-51|+4503599627370496p-51|1p-1074|9007199254740991p+971"},
      {"%x|%#x|%#X|%#.2x|%#x|%#x|%.0x|%x",
       {f(3.5), f(3.5), f(3.5), f(1.0), f(0.0), f(1e-320), f(1.5), f(-std::numeric_limits<double>::infinity())},
       "0x1.cp+01|0x1.c000p+01|0X1.CP+01|0x1.00p+00|0x0.0000p+00|0x1.fa00p-1064|0x1p+01|-Inf"},
      // After an explicit number the operands that follow it come next;
      // unused operands are then not reported.
      {"%[2]d %[1]d|%[2]*[1]d|%d %d %[1]d %d|%[3]d|%[0]d|%[x]d|%[1]5d|%[1]d",
       {i(1), i(6), i(3)},
       "6 1|     1|6 3 1 6|3|%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|1"},
      {"%05t|%08q|%-05d|%06.2s|%0x",
       {i(5), Value::boolean(true), s("ab"), Value::integer(7, IntType::Int64), s("x")},
       "%!t(int=00005)|%!q(bool=0000true)|%!d(string=ab   )|%!s(int64=    07)|78"},
      {"%T %T %T|%!f(int64=5)|%d",
       {Value::integer(5, IntType::Int64), i(5), Value::integer(1, IntType::Uint8), Value::integer(5, IntType::Int64),
        s("x")},
       "int64 int uint8|%!!(int64=5)f(int64=5)|%!d(string=x)"},
      {"%f|%05s|%.3T",
       {Value::integer(5, IntType::Int64), Value::string("a", Kind::HTML), s("string")},
       "%!f(int64=5)|0000a|str"},
      // A UTC time under a verb for numbers shows its fields.
      {"%d|%x|%v|%+v",
       {Value::time(utc), Value::time(utc), Value::list({Value::time(utc)}), Value::record(&kArt, &zero_art)},
       "{0 63782838309 0}|323032322d30332d31342030373a30353a3039202b3030303020555443|[2022-03-14 07:05:09 +0000 UTC]|"
       "{ID:0 Title: Content: CreatedAt:0001-01-01 00:00:00 +0000 UTC}"},
  };
  // Flags carry into the misuse markers: %05t of 5 writes int=00005. In %-05d the minus comes
  // first and cancels the zero flag, so the text "ab" is padded with spaces on the right.
  for (const auto& c : cases) {
    std::string out;
    append_printf(out, c.format, c.args);
    EXPECT_EQ(out, c.want) << c.format;
  }
}

TEST(Print, ValuesAsPercentV) {
  // Keys are expected in byte order, not insertion order, so the capital B (0x42) comes before a
  // (0x61) and b.
  Map m{{"b", i(2)}, {"a", Value::list({s("x"), Value::nil()})}, {"B", Value::boolean(true)}};
  struct Case {
    Value v;
    // 0.1 + 0.2 needs 17 digits to read back as the same double, so it must not print as 0.3.
    const char* want;
  } cases[] = {
      {f(3.0), "3"},
      {f(1500), "1500"},
      {f(1e21), "1e+21"},
      {f(1e-7), "1e-07"},
      {f(123456.0), "123456"},
      {f(1234567.0), "1.234567e+06"},
      {f(-0.0), "-0"},
      {f(0.1 + 0.2), "0.30000000000000004"},
      {i(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::map(m), "map[B:true a:[x <nil>] b:2]"},
      {Value::missing(), "<nil>"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_value(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Print, SprintSpacesOnlyBetweenNonText) {
  std::vector<Value> args{
      i(1), i(2), s("a"), s("b"), i(3), Value::nil(), i(4), Value::boolean(true), Value::string("h", Kind::HTML), i(5)};
  // Spaces appear between 1 and 2 and around <nil> and 4, where both neighbours are not text. The
  // HTML value counts as text, so true, h and 5 run together.
  EXPECT_EQ(sprint(args), "1 2ab3 <nil> 4 trueh5");
  std::string ln;
  // Unlike sprint, the line form puts spaces around the text operand too.
  append_sprintln(ln, std::vector<Value>{i(1), s("a"), i(2)});
  EXPECT_EQ(ln, "1 a 2\n");
}

TEST(Print, TimeLayouts) {
  // The two layouts treat an unnamed zone of offset 0 differently: the text repeats +0000 in place
  // of a name, while RFC 3339 writes Z. An offset of -19800 seconds is five and a half hours
  // behind, shown as -0530 and -05:30.
  struct Case {
    Time t;
    const char* text;
    const char* rfc3339;
  } cases[] = {
      // 2022-03-14T08:05:09+01:00, unnamed zone: the offset stands in for the name.
      {Time{1647241509, 0, 3600, "", false}, "2022-03-14 08:05:09 +0100 +0100", "2022-03-14T08:05:09+01:00"},
      {Time{1641385981, 123000000, -19800, "", false}, "2022-01-05 07:03:01.123 -0530 -0530",
       "2022-01-05T07:03:01.123-05:30"},
      {Time{1654041600, 500000000, 0, "", false}, "2022-06-01 00:00:00.5 +0000 +0000", "2022-06-01T00:00:00.5Z"},
      {Time{1647241509, 0, 3600, "CET", false}, "2022-03-14 08:05:09 +0100 CET", "2022-03-14T08:05:09+01:00"},
      {Time{-86400 * 365, 0, 0, "UTC", false}, "1969-01-01 00:00:00 +0000 UTC", "1969-01-01T00:00:00Z"},
      {Time{0, 0, 0, "", true}, "0001-01-01 00:00:00 +0000 UTC", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // Both strings start empty for every row because the two functions append to what they are
    // given.
    std::string text, rfc;
    append_time(text, c.t);
    append_time_rfc3339(rfc, c.t);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(rfc, c.rfc3339);
  }
}

}  // namespace
}  // namespace tmpl
