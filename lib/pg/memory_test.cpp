// Trimming after large sessions: free memory pinned below a live block
// stays resident until the last open session closes after a large one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/pg/memory.h"

namespace pg::detail {
namespace {

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST(Memory, FreeMemoryReturnsWhenTheLastSessionClosesAfterALargeOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed memory whatever malloc_trim does";
#endif
  // 64 MiB in rows-sized blocks, then one live block above them, as a
  // request's records leave the heap: all free, none of it at the top.
  std::vector<void*> blocks;
  for (int i = 0; i < 16384; ++i) {
    blocks.push_back(std::malloc(4000));
    std::memset(blocks.back(), 1, 4000);
  }
  void* pin = std::malloc(4000);
  std::memset(pin, 1, 4000);
  for (void* b : blocks) std::free(b);
  const long high = residentKb();

  SessionOpened();
  SessionClosed(kTrimAfterBytes - 1);  // small sessions never trim
  EXPECT_GT(residentKb(), high - 16 * 1024);

  SessionOpened();
  SessionOpened();
  SessionClosed(kTrimAfterBytes);  // large, but another session is still open
  EXPECT_GT(residentKb(), high - 16 * 1024);
  SessionClosed(0);  // the last one: now the memory goes back
  EXPECT_LT(residentKb(), high - 48 * 1024) << "resident " << residentKb() << " kB, before " << high << " kB";
  std::free(pin);
}

}  // namespace
}  // namespace pg::detail
