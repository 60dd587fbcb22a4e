// The program's start: both policies in place (process.h).
#include "cmd/web/process/process.h"
#include "lib/http/diag.h"
#include "lib/pg/session.h"

namespace web::process {

namespace {
constexpr pg::SessionObserver kTrim{&sessionOpened, &sessionClosed};
}  // namespace

Installed install() noexcept {
  pg::SetSessionObserver(&kTrim);
  const Hmac hmac = hmacChoice();
  if (hmac == Hmac::checkFailed) {
    http::diag("hmac: the program's HMAC failed its start-up check; libcrypto's own is in use");
  } else if (hmac == Hmac::unavailable) {
    http::diag("hmac: the program's HMAC failed its start-up check and libcrypto's is missing; logins will fail");
  }
  return {hmac};
}

}  // namespace web::process
