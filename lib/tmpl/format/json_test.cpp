/*
 * Checks the JSON encoder by comparing its whole output with literal text, one test per group of
 * kinds: numbers, strings, containers, records and times. Successful cases go through a helper
 * that also requires an empty error, while the failing floats call append_json directly to read
 * the message.
 */
#include "lib/tmpl/format/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tmpl {
namespace {

using namespace std::string_view_literals;

// A failed encoding is reported here, but the partial text is still returned, so the caller's own
// comparison runs as well.
std::string json(const Value& v) {
  std::string out;
  std::string err = append_json(out, v);
  EXPECT_EQ(err, "");
  return out;
}

TEST(Json, Numbers) {
  // The rows sit on both sides of the layout limits: 1e21 takes an exponent while the double just
  // below it is written out in full, and 0.000001 stays plain while 1e-7 does not.
  const std::pair<double, const char*> floats[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-0.0, "-0"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {-2.5e-10, "-2.5e-10"},
      {0.1, "0.1"},
      {3.0, "3"},
      // The shortest digits that read back, padded with zeros: not the
      // double's exact decimal value.
      {9223372036854775808.0, "9223372036854776000"},
      {-9223372036854775808.0, "-9223372036854776000"},
      {123456789012345678.0, "123456789012345680"},
      {1e21 * 0.9999999999999999, "999999999999999900000"},
      {9007199254740994.0, "9007199254740994"},
  };
  for (const auto& [f, want] : floats) EXPECT_EQ(json(Value::floating(f)), want) << f;
  // Integers keep every digit; the float of the same magnitude above ends in 6000 instead of 5808.
  EXPECT_EQ(json(Value::integer(std::numeric_limits<int64_t>::min())), "-9223372036854775808");

  std::string out;
  EXPECT_EQ(append_json(out, Value::floating(std::nan(""))), "json: unsupported value: NaN");
  EXPECT_EQ(append_json(out, Value::floating(-HUGE_VAL)), "json: unsupported value: -Inf");
}

TEST(Json, StringsAreSafeInsideHtmlAndScript) {
  // The sv suffix keeps the length of the literal, so the text runs on past the embedded zero
  // byte. DEL (0x7f) and the two bytes of é are expected unescaped.
  EXPECT_EQ(json(Value::string(std::string("a\u2028b<>&\x00\x1f\x7f\"\\/\xc3\xa9"sv))),
            "\"a\\u2028b\\u003c\\u003e\\u0026\\u0000\\u001f\x7f\\\"\\\\/\xc3\xa9\"");
  EXPECT_EQ(json(Value::string("\n\r\t\b\f\u2029")), "\"\\n\\r\\t\\u0008\\u000c\\u2029\"");
  // Invalid UTF-8 becomes U+FFFD, byte by byte.
  EXPECT_EQ(json(Value::string("a\xff\xe2\x80z")), "\"a\\ufffd\\ufffd\\ufffdz\"");
  // Trusted kinds are text like any other.
  EXPECT_EQ(json(Value::string("<b>", Kind::HTML)), "\"\\u003cb\\u003e\"");
}

TEST(Json, Containers) {
  Map inner;
  inner.emplace("b", Value::missing());
  Map m;
  m.emplace("a", Value::list(List{}));
  // Inserted second but expected first, since '<' (0x3c) sorts before 'a' (0x61). The key is
  // escaped like any other string.
  m.emplace("<k>", Value::list(List{Value::nil(), Value::boolean(true), Value::map(inner)}));
  EXPECT_EQ(json(Value::map(m)), "{\"\\u003ck\\u003e\":[null,true,{\"b\":null}],\"a\":[]}");
  EXPECT_EQ(json(Value::map(Map{})), "{}");
}

struct Point {
  int64_t x;
  std::string label;
};

TEST(Json, RecordFieldsInDeclarationOrder) {
  // Each getter receives the record as an untyped pointer and casts it back, so this type may be
  // paired only with the address of a Point.
  static const RecordType kPoint{
      "test.Point",
      {{"X", [](const void* p) { return Value::integer(static_cast<const Point*>(p)->x); }},
       {"Label", [](const void* p) { return Value::text_ref(static_cast<const Point*>(p)->label, Kind::HTML); }}}};
  Point p{-3, "<i>"};
  EXPECT_EQ(json(Value::record(&kPoint, &p)), "{\"X\":-3,\"Label\":\"\\u003ci\\u003e\"}");
}

TEST(Json, TimesAsRfc3339) {
  Time t;
  t.seconds = 1647241509;  // 2022-03-14T07:05:09Z
  // Trailing zeros of the fraction are dropped: 120000000 ns is written as .12.
  t.nanos = 120000000;
  t.offset = 3600;
  EXPECT_EQ(json(Value::time(t)), "\"2022-03-14T08:05:09.12+01:00\"");
  Time utc;
  utc.seconds = 1654041600;
  utc.nanos = 500000000;
  EXPECT_EQ(json(Value::time(utc)), "\"2022-06-01T00:00:00.5Z\"");
  Time zero;
  zero.zero = true;
  EXPECT_EQ(json(Value::time(zero)), "\"0001-01-01T00:00:00Z\"");
}

}  // namespace
}  // namespace tmpl
