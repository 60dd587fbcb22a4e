// The news archive service: reads the template set, builds the route table
// and serves HTTP on 127.0.0.1:8080 (or on the socket the service manager
// passes) until SIGTERM or SIGINT stops it gracefully, or the listener
// fails. Beside it, the metrics endpoint on its own loopback port
// (metrics_listener.h). Its settings are those of settings.h.
#include <chrono>
#include <string>

#include "cmd/web/command_line.h"
#include "cmd/web/metrics_listener.h"
#include "cmd/web/process/process.h"
#include "cmd/web/service_manager.h"
#include "cmd/web/settings.h"
#include "cmd/web/stop_signals.h"
#include "cmd/web/telemetry/telemetry.h"
#include "cmd/web/watchdog.h"
#include "internal/server/server.h"
#include "lib/budget/budget.h"
#include "lib/http/diag.h"
#include "lib/http/server.h"
#include "lib/pg/session.h"

namespace {

// The sessions' observer: the trim policy (process.h) and the counts.
void session_opened() noexcept {
  web::process::session_opened();
  web::telemetry::session_opened();
}
void session_closed(std::size_t row_bytes) noexcept {
  web::process::session_closed(row_bytes);
  web::telemetry::session_closed(row_bytes);
}
constexpr pg::SessionObserver kSessions{&session_opened, &session_closed, &web::telemetry::login_began,
                                        &web::telemetry::login_ended, &web::telemetry::statement_ended};

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (auto done = web::handle_command_line(argc, argv)) return *done;
  // Before any thread exists: the process-wide policies (the program's HMAC
  // functions, the allocator trim), and the signal mask every thread
  // inherits.
  (void)web::process::install();
  pg::set_session_observer(&kSessions);
  web::StopSignals::block();

  // The template set comes first: its "Template found:" lines go out before
  // anything else happens. A missing set is reported and served around.
  web::telemetry::Traffic traffic;
  web::telemetry::Sources sources{&traffic, 0};
  if (server::load_templates()) sources.templates_built_at = unix_now();

  auto routes = server::CreateRoutes();
  if (!routes) {
    http::diag("%s", routes.error().message.c_str());
    return 1;
  }
  auto passed = web::passed_listener();
  if (!passed) {
    http::diag("%s", passed.error().c_str());
    return 1;
  }
  const web::Notifier notifier;

  budget::Budget memory(web::kMemoryBudget);
  http::ServerOptions options;
  options.address = web::kListenAddress;
  options.port = web::kListenPort;
  options.listen_fd = passed->value_or(-1);
  options.read_timeout = web::kReadTimeout;
  options.write_timeout = web::kWriteTimeout;
  options.keepalive_period = web::kKeepAlivePeriod;
  options.network_threads = web::network_threads();
  options.worker_threads = web::kWorkerThreads;
  options.max_header_bytes = web::kMaxHeaderBytes;
  options.max_body_bytes = web::kMaxBodyBytes;
  options.memory = &memory;
  // The router's own redirects and 404 answers never block: answer them on
  // the network thread instead of paying for a worker hand-off.
  options.runs_inline = [&routes](const http::Request& req) { return !routes->needs_worker(req); };
  options.on_serving = [&notifier] { notifier.send("READY=1"); };
  options.observer = &traffic;

  http::Server srv(options);
  web::MetricsListener metrics_listener(sources);
  web::StopSignals signals([&] {
    // The metrics port first, so that the instance taking over can bind it.
    metrics_listener.stop();
    notifier.send("STOPPING=1");
    srv.shutdown();
  });
  web::Watchdog watchdog(
      notifier.watchdog().value_or(std::chrono::microseconds::zero()),
      [&srv](std::chrono::milliseconds wait) {
        http::Health h = srv.health(wait);
        return h.loops_turn && h.workers_stalled < web::kWorkersStalledLimit;
      },
      [&notifier] { notifier.send("WATCHDOG=1"); });

  auto served = srv.serve([&routes](http::ResponseWriter& w, http::Request& req) { (*routes)(w, req); });
  if (served && signals.received()) return 0;
  std::string why = served ? std::string("serving ended") : served.error();
  http::diag("%s", why.c_str());
  return 1;
}
