// The metrics endpoint's own small HTTP server on its loopback port
// (settings.h), with a network thread and a worker of its own: nothing it
// does touches the page server's threads, and it answers while the page
// workers are all busy or the database hangs. When the port cannot be
// bound it says so in one dated line and tries again every kMetricsRetry,
// quietly, while the pages are served regardless.
//
// Thread-safety: stop() may be called from any thread; the destructor
// stops and waits.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/web/telemetry/telemetry.h"
#include "lib/http/server.h"

namespace web {

class MetricsListener {
 public:
  // Starts serving `sources`, which must outlive the listener.
  explicit MetricsListener(const telemetry::Sources& sources);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Stops accepting and ends the thread soon after; idempotent.
  void stop();

 private:
  void run();

  const telemetry::Sources& sources_;
  http::Server server_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace web
