// Trimming after large sessions: free memory pinned below a live block
// stays resident until the last open session closes after a large one; and
// install() puts the policy on the sessions of lib/pg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/web/process/process.h"
#include "lib/pg/session.h"

namespace web::process {
namespace {

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// 64 MiB in rows-sized blocks, then one live block above them, as a
// request's records leave the heap: all free, none of it at the top. The
// live block is returned.
void* free_below_a_live_block() {
  std::vector<void*> blocks;
  for (int i = 0; i < 16384; ++i) {
    blocks.push_back(std::malloc(4000));
    std::memset(blocks.back(), 1, 4000);
  }
  void* pin = std::malloc(4000);
  std::memset(pin, 1, 4000);
  for (void* b : blocks) std::free(b);
  return pin;
}

TEST(Trim, FreeMemoryReturnsWhenTheLastSessionClosesAfterALargeOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed memory whatever malloc_trim does";
#endif
  void* pin = free_below_a_live_block();
  const long high = resident_kb();

  session_opened();
  session_closed(kTrimAfterBytes - 1);  // small sessions never trim
  EXPECT_GT(resident_kb(), high - 16 * 1024);

  session_opened();
  session_opened();
  session_closed(kTrimAfterBytes);  // large, but another session is still open
  EXPECT_GT(resident_kb(), high - 16 * 1024);
  session_closed(0);  // the last one: now the memory goes back
  EXPECT_LT(resident_kb(), high - 48 * 1024) << "resident " << resident_kb() << " kB, before " << high << " kB";
  std::free(pin);
}

// After install(), a lib/pg session's life counts: while one is open, a
// large one closing keeps the memory; when it closes, the memory goes back.
TEST(Trim, InstallPutsThePolicyOnSessions) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed memory whatever malloc_trim does";
#endif
  install();
  void* pin = free_below_a_live_block();
  const long high = resident_kb();
  {
    pg::detail::Session open("host=localhost port=1");  // makes no connection until used
    session_opened();
    session_closed(kTrimAfterBytes);
    EXPECT_GT(resident_kb(), high - 16 * 1024);
  }
  EXPECT_LT(resident_kb(), high - 48 * 1024) << "resident " << resident_kb() << " kB, before " << high << " kB";
  std::free(pin);
  pg::set_session_observer(nullptr);
}

}  // namespace
}  // namespace web::process
