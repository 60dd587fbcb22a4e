// The shipped nginx site waits longer for the service than the service's
// own deadlines, so that every answer the service gives (an error answer
// at its deadline included) reaches the reader instead of nginx's 504.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/web/settings.h"

namespace {

std::string site_text() {
  std::ifstream in(std::string(KW_SOURCE_DIR) + "/deploy/nginx/kalendoweb-site.conf");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every value of `directive` in the site, in seconds ("20s", "1m" or a bare
// number of seconds).
std::vector<std::chrono::seconds> durations(const std::string& site, const std::string& directive) {
  std::vector<std::chrono::seconds> out;
  const std::regex line("(^|\\n)\\s*" + directive + "\\s+([0-9]+)(s|m)?\\s*;");
  for (auto it = std::sregex_iterator(site.begin(), site.end(), line); it != std::sregex_iterator(); ++it) {
    const long n = std::stol((*it)[2]);
    out.emplace_back((*it)[3] == "m" ? n * 60 : n);
  }
  return out;
}

TEST(SiteTimeouts, ExceedTheServiceDeadlines) {
  const std::string site = site_text();
  ASSERT_FALSE(site.empty()) << "cannot read the shipped site";
  // nginx waits for the answer past the service's write deadline, and
  // sends the request within longer than the service's read deadline.
  const struct {
    const char* directive;
    std::chrono::seconds deadline;
  } checks[] = {{"proxy_read_timeout", web::kWriteTimeout}, {"proxy_send_timeout", web::kReadTimeout}};
  for (const auto& c : checks) {
    SCOPED_TRACE(c.directive);
    const auto values = durations(site, c.directive);
    ASSERT_FALSE(values.empty()) << "the site sets no " << c.directive;
    for (auto v : values) EXPECT_GT(v, c.deadline) << c.directive << " " << v.count() << "s";
  }
}

}  // namespace
