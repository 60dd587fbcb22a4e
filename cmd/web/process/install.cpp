// The program's start: the policies in place (process.h).
#include <malloc.h>

#include "cmd/web/process/process.h"
#include "lib/http/diag.h"
#include "lib/pg/session.h"

namespace web::process {

namespace {
constexpr pg::SessionObserver kTrim{&session_opened, &session_closed};
}  // namespace

Installed install() noexcept {
  pg::set_session_observer(&kTrim);
  // Large blocks (a row, a page's text) straight from the system and back
  // to it when freed. The allocator would otherwise raise its threshold to
  // the largest block freed so far and keep such blocks in the arena of
  // the worker that freed them, one arena per worker, so that resident
  // memory grew with the number of workers times the largest page, far
  // past the memory ceiling the requests are held to. An allocator that
  // does not know the setting (a sanitizer's) keeps its own ways.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  // And few arenas: memory a worker frees (the records of a page's rows,
  // small blocks each) is kept by its arena for that arena's next
  // allocations; with an arena per worker, each kept its own peak, and
  // resident memory grew to the workers times the largest page.
  (void)mallopt(M_ARENA_MAX, static_cast<int>(kMallocArenas));
  const Hmac hmac = hmac_choice();
  if (hmac == Hmac::CheckFailed) {
    http::diag("hmac: the program's HMAC failed its start-up check; libcrypto's own is in use");
  } else if (hmac == Hmac::Unavailable) {
    http::diag("hmac: the program's HMAC failed its start-up check and libcrypto's is missing; logins will fail");
  }
  return {hmac};
}

}  // namespace web::process
