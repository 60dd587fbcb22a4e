#include "lib/http/sniff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace http {
namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Each row: input bytes in hex, a tab, the expected type. sniff.tsv holds
// the shared reference vectors; sniff_more.tsv adds boundary cases (masks,
// lengths, the 512-byte window, box sizes) produced by the same reference.
void check_table(const char* path) {
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << path << ": " << line;
    std::string input = unhex(line.substr(0, tab));
    EXPECT_EQ(detect_content_type(input), line.substr(tab + 1))
        << path << " row " << rows + 1 << ": " << line.substr(0, tab);
    ++rows;
  }
  EXPECT_GT(rows, 50) << path;
}

TEST(Sniff, MatchesReferenceVectors) { check_table("lib/http/testdata/sniff.tsv"); }

TEST(Sniff, MatchesReferenceBoundaryVectors) { check_table("lib/http/testdata/sniff_more.tsv"); }

}  // namespace
}  // namespace http
