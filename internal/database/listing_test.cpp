#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/database/articles.h"
#include "internal/database/listing_memory.h"

namespace database {
namespace {

// A listing of `n` records whose texts fill several blocks, one of them
// larger than a block's quarter.
Listing filled(int n) {
  Listing l;
  for (int i = 0; i < n; ++i) {
    model::DisplayArticle a = l.make();
    a.ID = i;
    a.Title.assign("Naslov broj " + std::to_string(i) + " koji je dug");
    a.Content.assign(i == n / 2 ? std::size_t(600) << 10 : std::size_t(4000), static_cast<char>('a' + i % 26));
    l.push_back(std::move(a));
  }
  return l;
}

void expect_intact(const Listing& l, int n) {
  ASSERT_EQ(l.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const model::DisplayArticle& a = l[static_cast<std::size_t>(i)];
    ASSERT_EQ(a.ID, i);
    ASSERT_EQ(std::string_view(a.Title), "Naslov broj " + std::to_string(i) + " koji je dug");
    ASSERT_EQ(a.Content.size(), i == n / 2 ? std::size_t(600) << 10 : std::size_t(4000));
    ASSERT_EQ(a.Content.back(), static_cast<char>('a' + i % 26));
  }
}

TEST(Listing, RecordsKeepTheirTextsThroughMovesAndCopies) {
  constexpr int kRows = 1200;  // about 5 MB of texts
  Listing first = filled(kRows);
  expect_intact(first, kRows);

  Listing moved(std::move(first));
  expect_intact(moved, kRows);

  Listing assigned = filled(3);
  assigned = std::move(moved);  // the old records go before their memory
  expect_intact(assigned, kRows);

  // A copied record owns its texts: it outlives the listing.
  model::DisplayArticle copy;
  {
    Listing gone = std::move(assigned);
    copy = gone[7];
  }
  EXPECT_EQ(copy.Title, "Naslov broj 7 koji je dug");
  EXPECT_EQ(std::string_view(copy.Content), std::string(4000, 'h'));
}

TEST(Listing, BlocksGoBackToTheShelfAndAreTakenFromIt) {
  { Listing warm = filled(1200); }  // the shelf is as full as one listing makes it
  const std::size_t shelved = ListingMemory::shelved();
  EXPECT_GE(shelved, 4u);
  EXPECT_LE(shelved, kShelvedBlocks);
  {
    Listing again = filled(1200);
    EXPECT_LT(ListingMemory::shelved(), shelved);  // its blocks came from the shelf
  }
  EXPECT_EQ(ListingMemory::shelved(), shelved);
  {
    // More blocks than the shelf holds: the rest go back to the system.
    Listing big = filled(static_cast<int>(kShelvedBlocks) * 300);
  }
  EXPECT_EQ(ListingMemory::shelved(), kShelvedBlocks);
}

}  // namespace
}  // namespace database
