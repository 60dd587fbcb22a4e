// The news archive service: reads the template set, builds the route table
// and serves HTTP on 127.0.0.1:8080 until the listener fails.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/http/diag.h"
#include "lib/http/server.h"
#include "internal/server/server.h"

namespace {

// Network threads only parse and route; the page work happens on workers.
unsigned networkThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n / 2, 1u, 4u);
}

// Workers bound how many requests touch the database at once, and so how
// many database sessions the service can hold: well below the server's
// default max_connections of 100 (less its reserved superuser slots).
constexpr unsigned kWorkerThreads = 64;

}  // namespace

int main() {
  // The template set comes first: its "Template found:" lines go out before
  // anything else happens. A missing set is reported and served around.
  server::loadTemplates();

  mux::Router routes = server::CreateRoutes();

  http::ServerOptions options;  // the defaults are the service's fixed settings
  options.network_threads = networkThreads();
  options.worker_threads = kWorkerThreads;
  // The router's own redirects and 404 answers never block: answer them on
  // the network thread instead of paying for a worker hand-off.
  options.runs_inline = [&routes](const http::Request& req) { return !routes.needs_worker(req); };

  http::Server srv(options);
  auto served = srv.serve([&routes](http::ResponseWriter& w, http::Request& req) { routes(w, req); });
  std::string why = served ? std::string("serving ended") : served.error();
  http::diag("%s", why.c_str());
  return 1;
}
