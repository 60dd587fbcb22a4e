/*
 * Checks the connection string and the password sources without a server, which works because
 * Connect() reads configuration but opens no connection. PasswordEnv clears both password
 * variables before each of its tests; afterwards it restores them and deletes the files the test
 * wrote.
 */
#include "internal/database/database.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace database {
namespace {

// The password with "dbname=other" shows why quoting matters: unquoted, the text after the space
// would be read as a further setting.
TEST(PsqlInfo, QuotesThePasswordAndLeavesItOutWhenNone) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"secret", "host=localhost port=5432 user=kalendo password='secret' dbname=kalendoweb sslmode=disable"},
      {"it's a \\ and ''",
       "host=localhost port=5432 user=kalendo password='it\\'s a \\\\ and \\'\\'' "
       "dbname=kalendoweb sslmode=disable"},
      {"with space=x dbname=other",
       "host=localhost port=5432 user=kalendo password='with space=x dbname=other' "
       "dbname=kalendoweb sslmode=disable"},
      {std::nullopt, "host=localhost port=5432 user=kalendo dbname=kalendoweb sslmode=disable"},
  };
  for (const auto& [password, want] : cases) EXPECT_EQ(psql_info(password), want);
}

// Sets or clears the two password variables for one test, restoring them after.
class PasswordEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KALENDOWEB_DB_PASSWORD", "KALENDOWEB_DB_PASSWORD_FILE"}) {
      const char* v = std::getenv(name);
      // nullopt records that the variable was unset, so TearDown() removes it instead of leaving
      // it empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    for (const std::string& f : files_) std::remove(f.c_str());
  }
  // Writes the content byte for byte and returns the path. The number of files so far is part of
  // the name, so a second call in one test does not overwrite the first file.
  std::string file(const std::string& content) {
    std::string path = ::testing::TempDir() + "kw_password_" + std::to_string(files_.size());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    files_.push_back(path);
    return path;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::vector<std::string> files_;
};

TEST_F(PasswordEnv, Sources) {
  EXPECT_EQ(configured_password().value(), std::nullopt);

  setenv("KALENDOWEB_DB_PASSWORD", "from-env", 1);
  EXPECT_EQ(configured_password().value(), "from-env");

  // The file wins, and only one trailing line feed is dropped.
  setenv("KALENDOWEB_DB_PASSWORD_FILE", file("from-file\n\n").c_str(), 1);
  EXPECT_EQ(configured_password().value(), "from-file\n");
  setenv("KALENDOWEB_DB_PASSWORD_FILE", file("no-newline").c_str(), 1);
  EXPECT_EQ(configured_password().value(), "no-newline");
}

TEST_F(PasswordEnv, AnUnreadableFileIsAnErrorOfConnect) {
  setenv("KALENDOWEB_DB_PASSWORD", "env-secret", 1);
  // The unreadable file must be an error even though the other variable holds a password; there is
  // no fallback to it.
  setenv("KALENDOWEB_DB_PASSWORD_FILE", "/nonexistent/kw-password", 1);
  auto store = Connect();
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message,
            "cannot read the file named by KALENDOWEB_DB_PASSWORD_FILE: No such file or directory");

  // The length of 8 is needed: without it the string would end at the NUL and hold just "nul".
  setenv("KALENDOWEB_DB_PASSWORD_FILE", file(std::string("nul\0byte", 8)).c_str(), 1);
  auto nul = Connect();
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message, "the configured database password contains a NUL byte");
}

}  // namespace
}  // namespace database
