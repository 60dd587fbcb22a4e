// Descriptor exhaustion: with an open-file limit of 64, a flood of idle
// connections makes accept fail. The listener must back off (5 ms, doubling
// to 1 s, one dated line each), keep running, and serve normally as soon as
// the flood is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include "tests/fault/fault_support.h"

namespace fault {
namespace {

// The waits announced by the accept-failure lines, in order; every other
// line goes to `other_lines`.
std::vector<std::string> accept_retries(const std::string& stderr_text, std::vector<std::string>* other_lines) {
  static const std::regex kLine(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*127\.0\.0\.1:8080.*too many open files.* (\d+ms|1s)$)");
  std::vector<std::string> waits;
  std::istringstream in(stderr_text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, kLine)) {
      waits.push_back(m[1]);
    } else {
      other_lines->push_back(line);
    }
  }
  return waits;
}

TEST(Descriptors, AcceptBacksOffWhileOutOfDescriptorsAndRecovers) {
  ASSERT_GE(raise_open_file_limit(4096), 1024u);
  ASSERT_TRUE(fill_articles("2022-03-13", 3, 18));
  ServiceOptions so;
  so.open_files = 64;
  auto svc = Service::start(so);
  ASSERT_TRUE(svc) << svc.error();
  Service& web = **svc;
  auto warm = get("/dan/2022-03-14");
  ASSERT_TRUE(warm) << warm.error();
  ASSERT_EQ(warm->status, 200);
  const ProcessCounts idle = settled_counts(web.pid());

  // More connections than the service has descriptors, held open and
  // silent long enough for the back-off to reach its longest wait.
  std::vector<Client> flood;
  for (int i = 0; i < 64 + 240; ++i) {
    auto s = support::connect_to_service();
    ASSERT_TRUE(s) << "connection " << i << ": " << s.error();
    flood.push_back(std::move(*s));
  }
  std::this_thread::sleep_for(3500ms);
  const ProcessCounts flooded = counts_of(web.pid());
  EXPECT_TRUE(web.alive());
  flood.clear();
  const auto released = Clock::now();

  auto recovered_at = released;
  bool recovered = eventually(
      [&] {
        auto r = get("/dan/2022-03-14", 5s);
        recovered_at = Clock::now();
        return r && r->status == 200;
      },
      10s);
  std::vector<std::string> other;
  const auto waits = accept_retries(web.stderr_text(), &other);
  std::string joined;
  for (const auto& x : waits) joined += x + " ";
  std::printf("descriptors: limit 64, %d in use when idle, %d while flooded; accept retries announced: %s\n", idle.fds,
              flooded.fds, joined.c_str());
  std::printf("descriptors: day page served again %.0f ms after the flood ended\n",
              std::chrono::duration<double, std::milli>(recovered_at - released).count());

  ASSERT_TRUE(recovered) << "the day page never answered 200 after the flood";
  EXPECT_TRUE(web.alive());
  EXPECT_TRUE(other.empty()) << "unexpected line on stderr: " << other.front();
  // Each run of consecutive failures waits 5 ms, then twice as long each
  // time, never more than 1 s; the flood lasted long enough to reach 1 s.
  const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  ASSERT_GE(waits.size(), doubling.size());
  std::size_t step = 0;
  for (const std::string& x : waits) {
    if (x == "5ms") step = 0;
    const std::string& expected = doubling[std::min(step, doubling.size() - 1)];
    EXPECT_EQ(x, expected) << "in " << joined;
    ++step;
  }
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(doubling.size())),
            doubling);

  // Normal service: no further accept failures, the router's answers, and
  // the descriptors of an idle service.
  const std::size_t lines = waits.size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(accept_retries(web.stderr_text(), &other).size(), lines);
  auto missing = get("/nema/ovoga");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(eventually([&] { return counts_of(web.pid()).fds == idle.fds; }, 10s))
      << "descriptors idle " << idle.fds << ", now " << counts_of(web.pid()).fds;
}

}  // namespace
}  // namespace fault
