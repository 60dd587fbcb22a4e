// The news archive service: reads the template set, builds the route table
// and serves HTTP on 127.0.0.1:8080 until the listener fails. Its settings
// are those of settings.h.
#include <string>

#include "cmd/web/settings.h"
#include "internal/server/server.h"
#include "lib/http/diag.h"
#include "lib/http/server.h"

int main() {
  // The template set comes first: its "Template found:" lines go out before
  // anything else happens. A missing set is reported and served around.
  server::loadTemplates();

  auto routes = server::CreateRoutes();
  if (!routes) {
    http::diag("%s", routes.error().message.c_str());
    return 1;
  }

  http::ServerOptions options;
  options.address = web::kListenAddress;
  options.port = web::kListenPort;
  options.read_timeout = web::kReadTimeout;
  options.write_timeout = web::kWriteTimeout;
  options.keepalive_period = web::kKeepAlivePeriod;
  options.processes = web::servingProcesses();
  options.network_threads = web::networkThreads(options.processes);
  options.worker_threads = web::kWorkerThreads;
  options.max_header_bytes = web::kMaxHeaderBytes;
  options.max_body_bytes = web::kMaxBodyBytes;
  // The router's own redirects and 404 answers never block: answer them on
  // the network thread instead of paying for a worker hand-off.
  options.runs_inline = [&routes](const http::Request& req) { return !routes->needs_worker(req); };

  http::Server srv(options);
  auto served = srv.serve([&routes](http::ResponseWriter& w, http::Request& req) { (*routes)(w, req); });
  std::string why = served ? std::string("serving ended") : served.error();
  http::diag("%s", why.c_str());
  return 1;
}
