// CPU per SCRAM login through the process's HMAC functions: logs in to the
// test cluster (scripts/pg-cluster start) LOGINS times, one new connection
// each, and prints this process's CPU per login. Run it again with
// KALENDOWEB_HMAC=libcrypto to see libcrypto's own functions' cost.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/web/process/process.h"
#include "lib/pg/pg.h"
#include "tests/support/database.h"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int logins = argc > 1 ? std::atoi(argv[1]) : 200;
  if (logins <= 0) {
    std::fprintf(stderr, "usage: %s [LOGINS]\n", argv[0]);
    return 2;
  }
  const web::process::Installed installed = web::process::install();
  const std::string conninfo = support::cluster_conninfo(5432);
  const double start = cpu_seconds();
  for (int i = 0; i < logins; ++i) {
    pg::Handle h(conninfo);
    if (auto r = h.exec("select 1"); !r) {
      std::fprintf(stderr, "login %d: %s\n", i + 1, r.error().message.c_str());
      return 1;
    }
  }
  const double per_login = (cpu_seconds() - start) / logins;
  std::printf("hmac %s: %d logins, %.0f us CPU per login\n",
              installed.hmac == web::process::Hmac::Program ? "program" : "libcrypto", logins, per_login * 1e6);
  return 0;
}
