// A real SCRAM-SHA-256 login against the test cluster (scripts/pg-cluster
// start) through the process's HMAC functions: the program's pad a handful
// of keys where libpq computes thousands of HMACs; forwarded to libcrypto's
// (KALENDOWEB_HMAC=libcrypto, the second run of this binary) they pad none,
// and the login works all the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/web/process/process.h"
#include "lib/pg/pg.h"
#include "tests/support/database.h"

namespace web::process {
namespace {

TEST(Login, LogsInThroughTheProcesssHmac) {
  const char* v = std::getenv("KALENDOWEB_HMAC");
  const bool forwarded = v && std::strcmp(v, "libcrypto") == 0;
  ASSERT_TRUE(hmac_bound());
  ASSERT_EQ(hmac_choice(), forwarded ? Hmac::Libcrypto : Hmac::Program);
  const auto before = sha256_keys_padded_on_this_thread();
  pg::Handle h(support::cluster_conninfo(5432));
  auto st = h.prepare("select current_user", 0);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  auto rows = st->query({});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  std::string user;
  ASSERT_TRUE(rows->scan_single(user).has_value());
  EXPECT_EQ(user, "kalendo");
  const auto padded = sha256_keys_padded_on_this_thread() - before;
  if (forwarded) {
    EXPECT_EQ(padded, 0U);
  } else {
    EXPECT_GE(padded, 1U);
    EXPECT_LE(padded, 16U);
  }
}

}  // namespace
}  // namespace web::process
