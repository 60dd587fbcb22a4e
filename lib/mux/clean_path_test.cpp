/*
 * Checks the path functions twice over: against a table of hand-written cases, then against a file
 * of vectors that also covers escape_path. In both, is_clean_path is held to the answer that
 * comparing a path with its cleaned form gives, so the two functions cannot drift apart unnoticed.
 */
#include "lib/mux/clean_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/mux/location.h"

namespace mux {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"dan/x/", "/dan/x/"},
      {"/", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../dan/2022-03-14", "/dan/2022-03-14"},
      {"//dan/2022-03-14", "/dan/2022-03-14"},
      {"/dan/x/.", "/dan/x"},
      {"/dan/x/./", "/dan/x/"},
      {"/dan/..//x", "/x"},
      {"/dan/../12/x", "/12/x"},
      {"/a/b/../../..", "/"},
      {"/a/b/../../../c/", "/c/"},
      {"/a/./b/.//c//", "/a/b/c/"},
      {"/a/...", "/a/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/dan/\xc3\xa9/.", "/dan/\xc3\xa9"},
      {"/a?b/./", "/a?b/"},
      {"/dan/2022-03-14", "/dan/2022-03-14"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_path(c.in), c.want) << "in=" << c.in;
    EXPECT_EQ(is_clean_path(c.in), c.in == c.want) << "in=" << c.in;
  }
}

// Two hex digits make one byte, so the vectors can hold tabs, line feeds and NUL bytes without
// upsetting the line format. An odd last digit is ignored, and std::stoi throws when a pair does
// not start with a number.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Vectors from an independent implementation of the same cleaning and
// escaping rules, among them every short path over "/", "." and "a".
TEST(CleanPath, ReferenceVectors) {
  std::ifstream in("lib/mux/testdata/clean_vectors.tsv");
  ASSERT_TRUE(in) << "run from the repository root";
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t t1 = line.find('\t');
    const size_t t2 = line.find('\t', t1 + 1);
    // Covers both tabs: when the first is missing, t1 + 1 wraps round to 0 and the second search
    // finds nothing either.
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string path = unhex(line.substr(0, t1));
    const std::string cleaned = unhex(line.substr(t1 + 1, t2 - t1 - 1));
    const std::string location = unhex(line.substr(t2 + 1));
    ++rows;

    EXPECT_EQ(clean_path(path), cleaned) << line;
    EXPECT_EQ(is_clean_path(path), path == cleaned) << line;
    // Cleaning a clean path must change nothing; otherwise a redirect to the cleaned path could
    // lead to another redirect.
    EXPECT_EQ(clean_path(cleaned), cleaned) << line;
    EXPECT_TRUE(is_clean_path(cleaned)) << line;
    EXPECT_EQ(escape_path(cleaned), location) << line;
  }
  // Keeps a truncated or empty file from passing unnoticed.
  EXPECT_GT(rows, 1500);
}

}  // namespace
}  // namespace mux
