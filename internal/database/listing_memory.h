// The memory a listing's record texts live in: blocks of one size, handed
// out front to back and given back together when the listing ends. A
// listing's texts (thousands of small ones on a crowded day) then come back
// whole, instead of staying behind in the allocator's free lists where the
// next listing of another thread cannot use them.
//
// Given-back blocks wait in one process-wide shelf, up to kShelvedBlocks of
// them, for the next listing; past that they go back to the system. A text
// larger than a quarter block has a block of its own, which goes back to
// the system directly.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <vector>

namespace database {

inline constexpr std::size_t kListingBlock = std::size_t(1) << 20;
inline constexpr std::size_t kShelvedBlocks = 32;

class ListingMemory final : public std::pmr::memory_resource {
 public:
  ListingMemory() = default;
  ListingMemory(const ListingMemory&) = delete;
  ListingMemory& operator=(const ListingMemory&) = delete;
  ~ListingMemory() override;

  // Blocks on the shelf now (for tests).
  static std::size_t shelved() noexcept;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::vector<void*> blocks_;         // full-size blocks, the last one in use
  std::vector<void*> large_;          // texts with a block of their own
  std::size_t used_ = kListingBlock;  // of the last block; none yet
};

}  // namespace database
