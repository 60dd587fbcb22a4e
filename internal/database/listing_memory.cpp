#include "internal/database/listing_memory.h"

#include <mutex>
#include <new>

namespace database {
namespace {

std::mutex shelf_mutex;
std::vector<void*>& shelf() {
  static auto* blocks = new std::vector<void*>();  // lives as long as the process
  return *blocks;
}

void* take_block() {
  {
    std::lock_guard lock(shelf_mutex);
    if (!shelf().empty()) {
      void* b = shelf().back();
      shelf().pop_back();
      return b;
    }
  }
  return ::operator new(kListingBlock, std::align_val_t{alignof(std::max_align_t)});
}

void give_block(void* b) noexcept {
  {
    std::lock_guard lock(shelf_mutex);
    if (shelf().size() < kShelvedBlocks && shelf().capacity() >= kShelvedBlocks) {
      shelf().push_back(b);
      return;
    }
  }
  ::operator delete(b, std::align_val_t{alignof(std::max_align_t)});
}

// The shelf's room is made once, so that giving a block back never
// allocates.
[[maybe_unused]] const bool kShelfReady = [] {
  shelf().reserve(kShelvedBlocks);
  return true;
}();

}  // namespace

ListingMemory::~ListingMemory() {
  for (void* b : blocks_) give_block(b);
  for (void* b : large_) ::operator delete(b, std::align_val_t{alignof(std::max_align_t)});
}

std::size_t ListingMemory::shelved() noexcept {
  std::lock_guard lock(shelf_mutex);
  return shelf().size();
}

void* ListingMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (alignment > alignof(std::max_align_t)) throw std::bad_alloc();
  if (bytes > kListingBlock / 4) {
    large_.reserve(large_.size() + 1);
    void* p = ::operator new(bytes, std::align_val_t{alignof(std::max_align_t)});
    large_.push_back(p);
    return p;
  }
  std::size_t at = (used_ + alignment - 1) & ~(alignment - 1);
  if (at + bytes > kListingBlock) {
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(take_block());
    at = 0;
  }
  used_ = at + bytes;
  return static_cast<char*>(blocks_.back()) + at;
}

// Texts come back with the whole listing; a large one could go at once, but
// a listing's records are not freed one by one before it ends.
void ListingMemory::do_deallocate(void*, std::size_t, std::size_t) {}

}  // namespace database
