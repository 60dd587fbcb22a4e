#include "lib/pg/memory.h"

#include <malloc.h>

#include <atomic>

namespace pg::detail {

namespace {
std::atomic<long> openSessions{0};
std::atomic<bool> trimDue{false};
}  // namespace

void SessionOpened() noexcept { openSessions.fetch_add(1, std::memory_order_relaxed); }

void SessionClosed(std::size_t rowBytes) noexcept {
  if (rowBytes >= kTrimAfterBytes) trimDue.store(true, std::memory_order_relaxed);
  // acq_rel: the session that sees the count reach zero also sees the
  // trimDue of every session that closed before it.
  if (openSessions.fetch_sub(1, std::memory_order_acq_rel) == 1 && trimDue.exchange(false)) {
    (void)malloc_trim(0);
  }
}

}  // namespace pg::detail
