#include "internal/database/listing_memory.h"

#include <mutex>
#include <new>

namespace database {
namespace {

std::mutex shelf_mutex;
// Made once with room for every block it may hold, so that giving a block
// back never allocates; it lives as long as the process.
std::vector<void*>& shelf() {
  static auto* blocks = [] {
    auto* v = new std::vector<void*>();
    v->reserve(kShelvedBlocks);
    return v;
  }();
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
  return ::operator new(kListingBlock);
}

void give_block(void* b) noexcept {
  {
    std::lock_guard lock(shelf_mutex);
    if (shelf().size() < kShelvedBlocks) {
      shelf().push_back(b);
      return;
    }
  }
  ::operator delete(b);
}

// Records `p` in `list`, or gives it back with `release` when the list
// cannot grow.
template <class Release>
void* keep(std::vector<void*>& list, void* p, Release release) {
  try {
    list.push_back(p);
  } catch (...) {
    release(p);
    throw;
  }
  return p;
}

}  // namespace

ListingMemory::~ListingMemory() {
  for (void* b : blocks_) give_block(b);
  for (void* b : large_) ::operator delete(b);
}

std::size_t ListingMemory::shelved() noexcept {
  std::lock_guard lock(shelf_mutex);
  return shelf().size();
}

void* ListingMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (alignment > alignof(std::max_align_t)) throw std::bad_alloc();
  if (bytes > kListingBlock / 4) return keep(large_, ::operator new(bytes), [](void* p) { ::operator delete(p); });
  std::size_t at = (used_ + alignment - 1) & ~(alignment - 1);
  if (at + bytes > kListingBlock) {
    keep(blocks_, take_block(), give_block);
    at = 0;
  }
  used_ = at + bytes;
  return static_cast<char*>(blocks_.back()) + at;
}

// Texts come back with the whole listing; a large one could go at once, but
// a listing's records are not freed one by one before it ends.
void ListingMemory::do_deallocate(void*, std::size_t, std::size_t) {}

}  // namespace database
