#include "lib/mux/location.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mux {
namespace {

using namespace std::string_view_literals;

TEST(EscapePath, KeepsOnlyTheSafeSet) {
  // Everything outside letters, digits and -_.~$&+,/:;=@ is escaped, with
  // upper-case hex, one byte at a time (UTF-8 sequences included).
  EXPECT_EQ(escape_path("/azAZ09-_.~$&+,/:;=@"), "/azAZ09-_.~$&+,/:;=@");
  EXPECT_EQ(escape_path("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  EXPECT_EQ(escape_path("/dan/\xc3\xa9"), "/dan/%C3%A9");
  EXPECT_EQ(escape_path("/\x00\x7f\xff\"<>\\'!*()[]{}|^`"sv),
            "/%00%7F%FF%22%3C%3E%5C%27%21%2A%28%29%5B%5D%7B%7D%7C%5E%60");
}

TEST(RedirectLocation, QueryFollowsExactlyAsReceived) {
  struct Case {
    std::string path;
    bool has_query;
    std::string raw_query, want;
  } cases[] = {
      {"/x", true, "a=1", "/x?a=1"},
      {"/dan/x/", true, "", "/dan/x/?"},  // a bare "?" stays
      {"/dan/x/", false, "", "/dan/x/"},
      // The query is neither decoded, re-encoded nor cleaned.
      {"/a b", true, "q=%7e/../x y&z=%ZZ", "/a%20b?q=%7e/../x y&z=%ZZ"},
      {"/a", true, "?b?", "/a??b?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redirect_location(c.path, c.has_query, c.raw_query), c.want) << c.path;
  }
}

}  // namespace
}  // namespace mux
