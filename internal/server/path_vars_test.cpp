/*
 * Checks article_id_from_path on plain, zero-padded and overflowing digit strings.
 */
#include "internal/server/path_vars.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace server {
namespace {

TEST(ArticleId, ReadsDigitsByValueAndOverflowsToMinusOne) {
  EXPECT_EQ(article_id_from_path("7"), 7);
  EXPECT_EQ(article_id_from_path("0000000000000000000000000000007"), 7);
  EXPECT_EQ(article_id_from_path("0"), 0);
  EXPECT_EQ(article_id_from_path("9223372036854775807"), INT64_MAX);
  // One above INT64_MAX, the smallest value that must overflow; the next string lies far past it.
  EXPECT_EQ(article_id_from_path("9223372036854775808"), -1);
  EXPECT_EQ(article_id_from_path("99999999999999999999999"), -1);
}

}  // namespace
}  // namespace server
