// Giving memory back to the system after large results.
#pragma once

#include <cstddef>

namespace pg::detail {

// Row data above which a session counts as large. A result this large
// leaves megabytes free in the allocator arena of the thread that read it,
// which the allocator would otherwise keep at its peak for good; smaller
// results never cause trimming.
inline constexpr std::size_t kTrimAfterBytes = std::size_t(4) << 20;

// Sessions report their lifetime here. When the last open session of the
// process closes and a large one has closed since the last trim, the free
// memory of every allocator arena goes back to the system. Trimming only
// once the process has no session open keeps a burst of large requests from
// paying for it on every request (the memory would be taken again at once)
// while the memory still returns as soon as the burst is over.
// Thread-safe.
void SessionOpened() noexcept;
void SessionClosed(std::size_t rowBytes) noexcept;

}  // namespace pg::detail
