// Giving memory back to the system after large sessions (process.h).
#include <malloc.h>

#include <atomic>

#include "cmd/web/process/process.h"

namespace web::process {

namespace {
std::atomic<long> open_sessions{0};
std::atomic<bool> trim_due{false};
}  // namespace

void session_opened() noexcept { open_sessions.fetch_add(1, std::memory_order_relaxed); }

void session_closed(std::size_t row_bytes) noexcept {
  if (row_bytes >= kTrimAfterBytes) trim_due.store(true, std::memory_order_relaxed);
  // acq_rel: the session that sees the count reach zero also sees the
  // trim_due of every session that closed before it.
  if (open_sessions.fetch_sub(1, std::memory_order_acq_rel) == 1 && trim_due.exchange(false)) {
    (void)malloc_trim(0);
  }
}

}  // namespace web::process
