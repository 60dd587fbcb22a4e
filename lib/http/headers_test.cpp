/*
 * Checks Headers and the path variables of Request directly, without a server.
 */
#include <gtest/gtest.h>

#include "lib/http/handler.h"

namespace http {
namespace {

TEST(Headers, NamesIgnoreCaseAndSetReplacesInPlace) {
  Headers h;
  h.add("Accept", "a");
  h.add("X-Multi", "1");
  h.add("x-multi", "2");
  h.add("Vary", "v");
  ASSERT_NE(h.get("X-MULTI"), nullptr);
  EXPECT_EQ(*h.get("X-MULTI"), "1");
  h.set("X-MULTI", "3");  // one field, where the first one was
  // Four fields went in; set() overwrote the first X-Multi at index 1 and erased the second,
  // leaving three.
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[1].second, "3");
  h.del("ACCEPT");
  EXPECT_EQ(h.get("accept"), nullptr);
  h.set("New", "n");
  EXPECT_EQ(h.fields().back().first, "New");
}

TEST(Headers, RequestVarsByName) {
  Request r;
  r.vars = {{"id", "12"}, {"slug", "a-b"}};
  EXPECT_EQ(r.var("slug"), "a-b");
  EXPECT_EQ(r.var("id"), "12");
  // An unknown name yields an empty view, not an error.
  EXPECT_EQ(r.var("date"), "");
}

}  // namespace
}  // namespace http
