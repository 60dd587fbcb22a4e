// What the service counts about itself and how it shows it: the page
// server's traffic (an http::Observer), the database sessions' logins and
// statements (lib/pg's session observer), the template set, the process;
// and the metrics endpoint that writes them all in the Prometheus text
// format (lib/metrics). README's operator section lists every metric.
//
// The database counts are process-wide, like the sessions they count:
// lib/pg's observer is a table of plain functions. Everything else belongs
// to the objects main() makes.
//
// Thread-safety: counting and writing may happen on any threads at once;
// no call takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "lib/http/handler.h"
#include "lib/http/observer.h"
#include "lib/metrics/exposition.h"
#include "lib/metrics/metrics.h"
#include "lib/pg/session.h"

namespace web::telemetry {

// The labels of the page server's requests: the router's names for what
// answered (the page routes, its redirect, its 404), and "server" for what
// the HTTP layer answers by itself ("OPTIONS *").
inline constexpr std::array<std::string_view, 6> kRoutes = {"front",    "day",       "article",
                                                            "redirect", "not_found", "server"};

// The page server's connections and requests.
class Traffic final : public http::Observer {
 public:
  Traffic() noexcept;

  void accepted() noexcept override { accepted_.add(); }
  void closed() noexcept override { closed_.add(); }
  void closed_by_deadline(Waiting w) noexcept override { deadline_[static_cast<std::size_t>(w)].add(); }
  void refused(int status) noexcept override;
  void begun() noexcept override { in_flight_.add(1); }
  void ended(const Ended& e) noexcept override;

  void write(metrics::Exposition& out) const;

 private:
  // A count per status code, the codes claimed by the first request that
  // gives each one; codes past the last slot are counted as "other".
  struct ByCode {
    static constexpr std::size_t kSlots = 12;
    void add(int code) noexcept;
    std::array<std::atomic<int>, kSlots> codes{};
    std::array<metrics::Counter, kSlots + 1> counts;
  };
  struct Route {
    ByCode requests;
    metrics::Histogram duration{metrics::kLatencyBounds};
  };

  metrics::Counter accepted_;
  metrics::Counter closed_;
  std::array<metrics::Counter, 3> deadline_;
  ByCode refused_;
  metrics::Gauge in_flight_;
  metrics::Counter unanswered_;
  metrics::Counter cut_short_;
  std::array<Route, kRoutes.size()> routes_;
};

// lib/pg's session observer, counting into the process-wide database counts.
extern const pg::SessionObserver kDatabaseObserver;
// Each function of kDatabaseObserver, for an observer that does more.
void session_opened() noexcept;
void session_closed(std::size_t row_bytes) noexcept;
void login_began() noexcept;
void login_ended(pg::LoginFailure failure, std::chrono::nanoseconds took) noexcept;
void statement_ended(bool failed, std::chrono::nanoseconds took, std::size_t rows) noexcept;
void write_database(metrics::Exposition& out);

// Whether the template set is built (server::templates) and when it was
// (unix seconds, 0 for never).
void write_templates(metrics::Exposition& out, double built_at);

// The process as /proc shows it now (start time, resident memory, open and
// allowed descriptors) and the build's version.
void write_process(metrics::Exposition& out);

// Everything one scrape shows.
struct Sources {
  const Traffic* traffic = nullptr;
  double templates_built_at = 0;
};

// The metrics endpoint's handler: GET /metrics answers the exposition of
// `sources`; another method on that path 405 (Allow: GET), any other path
// 404. `sources` must outlive the handler.
void serve_metrics(const Sources& sources, http::ResponseWriter& w, const http::Request& req);

}  // namespace web::telemetry
