#include "cmd/web/metrics_listener.h"

#include <string>

#include "cmd/web/settings.h"
#include "lib/http/diag.h"

namespace web {

namespace {

http::ServerOptions metrics_options() {
  http::ServerOptions o;
  o.address = kMetricsAddress;
  o.port = kMetricsPort;
  o.read_timeout = kReadTimeout;
  o.write_timeout = kWriteTimeout;
  o.keepalive_period = kKeepAlivePeriod;
  o.network_threads = 1;
  o.worker_threads = 1;
  o.max_header_bytes = kMaxHeaderBytes;
  o.max_body_bytes = kMaxBodyBytes;
  // A scrape reads counters and a few /proc files: it never blocks for
  // long, so it is answered on the network thread.
  o.runs_inline = [](const http::Request&) { return true; };
  return o;
}

}  // namespace

MetricsListener::MetricsListener(const telemetry::Sources& sources)
    : sources_(sources), server_(metrics_options()), thread_([this] { run(); }) {}

MetricsListener::~MetricsListener() {
  stop();
  thread_.join();
}

void MetricsListener::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_.stop();
}

void MetricsListener::run() {
  bool told = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    auto listening = server_.listen();
    if (listening) break;
    if (!told)
      http::diag("metrics: %s; trying again every %llds", listening.error().c_str(),
                 static_cast<long long>(kMetricsRetry.count()));
    told = true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, kMetricsRetry, [this] { return stopping_; })) return;
  }
  // A stop() from here on is the server's own: serve() returns at once.
  auto served = server_.serve(
      [this](http::ResponseWriter& w, http::Request& req) { telemetry::serve_metrics(sources_, w, req); });
  if (!served) http::diag("metrics: %s", served.error().c_str());
}

}  // namespace web
