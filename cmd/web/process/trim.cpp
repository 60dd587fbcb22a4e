// Giving memory back to the system after large sessions (process.h).
#include <malloc.h>

#include <atomic>

#include "cmd/web/process/process.h"

namespace web::process {

namespace {
std::atomic<long> openSessions{0};
std::atomic<bool> trimDue{false};
}  // namespace

void sessionOpened() noexcept { openSessions.fetch_add(1, std::memory_order_relaxed); }

void sessionClosed(std::size_t rowBytes) noexcept {
  if (rowBytes >= kTrimAfterBytes) trimDue.store(true, std::memory_order_relaxed);
  // acq_rel: the session that sees the count reach zero also sees the
  // trimDue of every session that closed before it.
  if (openSessions.fetch_sub(1, std::memory_order_acq_rel) == 1 && trimDue.exchange(false)) {
    (void)malloc_trim(0);
  }
}

}  // namespace web::process
