// Task<T>, the escaper's way of recursing without thread stack: tasks start
// only when awaited, results and move-only values travel up any depth, the
// thread's stack stays flat however deep the awaits go, and an exception
// destroys every frame it leaves, whether caught halfway or not at all.
#include "lib/tmpl/escape/task.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tmpl {
namespace {

// Counts the objects alive, so that a test sees which frames still exist.
struct Guard {
  static inline int live = 0;
  Guard() { ++live; }
  Guard(const Guard&) { ++live; }
  Guard& operator=(const Guard&) = default;
  ~Guard() { --live; }
};

Task<int> record(std::vector<int>& log, int v) {
  log.push_back(v);
  co_return v;
}

Task<int> two_in_order(std::vector<int>& log) {
  Task<int> later = record(log, 2);  // made first, awaited second
  int a = co_await record(log, 1);
  log.push_back(10);
  int b = co_await later;
  co_return a * 10 + b;
}

Task<int> tree_size(int depth) {
  if (depth == 0) co_return 1;
  int left = co_await tree_size(depth - 1);
  int right = co_await tree_size(depth - 1);
  co_return left + right + 1;
}

TEST(Task, StartsWhenAwaitedAndReturnsInOrder) {
  std::vector<int> log;
  EXPECT_EQ(run_task(two_in_order(log)), 12);
  EXPECT_EQ(log, (std::vector<int>{1, 10, 2}));
  // Several awaits per frame, nested: every result reaches the right awaiter.
  EXPECT_EQ(run_task(tree_size(12)), (1 << 13) - 1);
}

struct Frames {
  std::uintptr_t top = 0, bottom = 0;
};

Task<std::unique_ptr<int>> chain(int n, int depth, Frames& frames) {
  if (n == depth) frames.top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (n == 0) {
    frames.bottom = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    co_return std::make_unique<int>(0);
  }
  std::unique_ptr<int> p = co_await chain(n - 1, depth, frames);
  ++*p;
  co_return p;
}

TEST(Task, DepthCostsHeapNotStack) {
  // Were each await a nested call, the bottom of this chain would run
  // megabytes below its top (and overflow a small thread stack).
  constexpr int kDepth = 200000;
  Frames frames;
  std::unique_ptr<int> p = run_task(chain(kDepth, kDepth, frames));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, kDepth);
  ASSERT_NE(frames.top, 0U);
  ASSERT_NE(frames.bottom, 0U);
  const std::uintptr_t apart = frames.top > frames.bottom ? frames.top - frames.bottom : frames.bottom - frames.top;
  EXPECT_LT(apart, 4096U);
}

// Level `n` of a chain that throws at level 0; level `catch_at` (if any)
// catches, checks that the frames below are gone, and walks on.
Task<int> throwing(int n, int catch_at, int& live_at_catch) {
  Guard g;
  if (n == 0) throw std::runtime_error("bottom");
  if (n != catch_at) co_return 1 + co_await throwing(n - 1, catch_at, live_at_catch);
  try {
    co_return co_await throwing(n - 1, catch_at, live_at_catch);
  } catch (const std::runtime_error&) {
    live_at_catch = Guard::live;
  }
  // The walk goes on after a caught error, through the same driver.
  co_return 100 + co_await tree_size(3);
}

TEST(Task, AnExceptionDestroysTheFramesItLeaves) {
  constexpr int kDepth = 1000, kCatchAt = 600;
  int live_at_catch = -1;
  EXPECT_EQ(run_task(throwing(kDepth, kCatchAt, live_at_catch)), (kDepth - kCatchAt) + 100 + 15);
  EXPECT_EQ(live_at_catch, kDepth - kCatchAt + 1);  // levels kCatchAt..kDepth
  EXPECT_EQ(Guard::live, 0);

  live_at_catch = -1;
  try {
    (void)run_task(throwing(kDepth, -1, live_at_catch));
    ADD_FAILURE() << "run_task returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bottom");
    EXPECT_EQ(Guard::live, 0);  // every frame is gone before the caller sees the error
  }
  EXPECT_EQ(live_at_catch, -1);
}

Task<int> holds([[maybe_unused]] Guard g, bool& ran) {
  ran = true;
  co_return 1;
}

Task<int> abandons(bool& ran, int& live_before_return) {
  Task<int> dropped = holds(Guard{}, ran);
  int n = co_await tree_size(2);
  live_before_return = Guard::live;
  co_return n;
}

TEST(Task, ATaskNeverAwaitedIsDestroyedUnrun) {
  bool ran = false;
  {
    Task<int> t = holds(Guard{}, ran);
    EXPECT_EQ(Guard::live, 1);  // its argument, kept in its frame
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(Guard::live, 0);

  // Dropped in the middle of a walk: the walk finishes, the task never runs.
  int live_before_return = -1;
  EXPECT_EQ(run_task(abandons(ran, live_before_return)), 7);
  EXPECT_FALSE(ran);
  EXPECT_EQ(live_before_return, 1);
  EXPECT_EQ(Guard::live, 0);
}

}  // namespace
}  // namespace tmpl
