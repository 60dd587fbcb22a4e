// Giving memory back to the system after a large result.
#pragma once

#include <cstddef>

namespace pg::detail {

// Row data above which a closing connection hands the allocator's free
// memory back to the system. A result this large leaves megabytes free in
// the arena of the thread that read it, which the allocator would keep at
// its peak for good; smaller results cost no trimming at all.
inline constexpr std::size_t kTrimAfterBytes = std::size_t(4) << 20;

// Returns the free memory of every allocator arena to the system. Takes
// each arena's lock briefly in turn; safe from any thread.
void ReturnFreeMemory() noexcept;

}  // namespace pg::detail
