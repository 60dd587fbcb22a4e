// The ceiling: takes within it succeed, takes past it wait for room or give
// up at their deadline, and the eldest lease always goes on.
#include "lib/budget/budget.h"

#include <gtest/gtest.h>

#include <future>

namespace budget {
namespace {

using namespace std::chrono_literals;

Clock::time_point in(Clock::duration d) { return Clock::now() + d; }

TEST(Budget, TakesWithinTheCeilingAndGivesBack) {
  Budget b(100);
  Lease a(&b);
  EXPECT_TRUE(a.take(70, in(0ms)));
  EXPECT_TRUE(a.take(30, in(0ms)));
  EXPECT_EQ(b.used(), 100u);
  a.give(40);
  EXPECT_EQ(a.held(), 60u);
  {
    Lease c(&b);
    EXPECT_TRUE(c.take(40, in(0ms)));
    EXPECT_EQ(b.used(), 100u);
  }  // gives back what it still holds
  EXPECT_EQ(b.used(), 60u);
  EXPECT_EQ(b.peak(), 100u);
  a.give(1000);  // never more than held
  EXPECT_EQ(b.used(), 0u);
}

TEST(Budget, AYoungerLeaseWaitsForRoomOrItsDeadline) {
  Budget b(100);
  Lease elder(&b), younger(&b);
  ASSERT_TRUE(elder.take(60, in(0ms)));
  ASSERT_TRUE(younger.take(40, in(0ms)));
  EXPECT_FALSE(younger.take(10, in(50ms))) << "past the ceiling, and not the eldest";
  EXPECT_EQ(younger.held(), 40u);

  auto waiting = std::async(std::launch::async, [&] { return younger.take(30, in(10s)); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  elder.give(30);  // room for it now
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(b.used(), 100u);
}

TEST(Budget, TheEldestAlwaysGoesOnEvenPastTheCeiling) {
  Budget b(100);
  Lease elder(&b), younger(&b);
  ASSERT_TRUE(elder.take(10, in(0ms)));
  ASSERT_TRUE(younger.take(90, in(0ms)));
  // Both need more; only the eldest can go on, so neither waits for ever.
  EXPECT_TRUE(elder.take(250, in(0ms))) << "a need larger than the whole ceiling";
  EXPECT_EQ(b.used(), 350u);
  auto waiting = std::async(std::launch::async, [&] { return younger.take(50, in(10s)); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  elder.give(260);  // done: the younger one is now the eldest
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(b.used(), 140u);
}

TEST(Budget, AnAnswerGoesPastOnlyWhileItsRequestKeepsRows) {
  Budget b(100);
  Lease elder(&b), younger(&b);
  ASSERT_TRUE(younger.take(50, in(0ms)));
  ASSERT_TRUE(elder.take_draining(50, in(0ms)));
  // The elder keeps no rows: its answer drains by itself, so it waits.
  EXPECT_FALSE(elder.take_draining(20, in(20ms)));
  // The younger one keeps rows and is now the eldest that does: its answer
  // goes on, or it could never finish and give its rows back.
  EXPECT_TRUE(younger.take_draining(20, in(0ms)));
  EXPECT_EQ(b.used(), 120u);
  younger.give(50);
  younger.give_draining(20);
  elder.give_draining(50);
  EXPECT_EQ(b.used(), 0u);
}

TEST(Budget, ALeaseHoldingNothingDoesNotCountAsTheEldest) {
  Budget b(100);
  Lease idle(&b), busy(&b);  // idle is older but holds nothing
  ASSERT_TRUE(busy.take(100, in(0ms)));
  EXPECT_TRUE(busy.take(20, in(0ms))) << "the eldest of those holding memory";
}

TEST(Budget, NoBudgetNoLimit) {
  Lease free(nullptr);
  EXPECT_TRUE(free.take(std::size_t(1) << 40, in(0ms)));
  EXPECT_EQ(free.held(), 0u);
}

}  // namespace
}  // namespace budget
