// Every golden case under lib/tmpl/testdata/golden/templates runs through the
// preview path: the page must match byte for byte and the outcome class
// (0 rendered, 2 parse error, 3 rendering error) must be the expected one.
// Error wording is ours; a failure must still say something.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/tmpl/sink.h"
#include "tools/page_data.h"
#include "tools/render.h"

namespace {

namespace fs = std::filesystem;

// Relative, so the tests must run from the repository root.
const fs::path kCases = "lib/tmpl/testdata/golden/templates";

// An unreadable file gives "", so a missing expected.out is the same as expecting no output.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cuts at the first CR or LF; without either, npos keeps the whole string.
std::string first_line(const std::string& s) { return s.substr(0, s.find_first_of("\r\n")); }

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kCases)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting keeps the test order stable between hosts.
  std::sort(names.begin(), names.end());
  return names;
}

class Golden : public testing::TestWithParam<std::string> {};

TEST_P(Golden, MatchesReference) {
  const fs::path dir = kCases / GetParam();
  std::vector<tmpl::SourceFile> files;
  // files.txt fixes the order in which sources reach the renderer. Each line is both the source's
  // name and its path within the case; blank lines and a trailing CR are dropped.
  std::istringstream list(slurp(dir / "files.txt"));
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    files.emplace_back(line, slurp(dir / line));
  }
  ASSERT_FALSE(files.empty());
  std::string entry = first_line(slurp(dir / "entry.txt"));
  auto data = tools::parse_page_data(fs::exists(dir / "data.json") ? slurp(dir / "data.json") : "{}");
  ASSERT_TRUE(data) << data.error();
  // stoi ignores a trailing line feed but throws on an empty or missing file, which fails the
  // case.
  int want_code = std::stoi(slurp(dir / "expected.code"));

  tmpl::StringSink out;
  auto r = tools::render(files, entry, data->value(), out);

  EXPECT_EQ(tools::exit_status(r), want_code)
      << "error: " << (r ? std::string() : r.error().message) << "\nexpected error: " << slurp(dir / "expected.err");
  // Compared after failures too, so whatever was written before a rendering error must also match.
  EXPECT_EQ(out.out, slurp(dir / "expected.out"));
  if (!r) {
    EXPECT_FALSE(r.error().message.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "a-b" becomes "a_b". Directories differing only in '-' and '_' would
                           // clash.
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
