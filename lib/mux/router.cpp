#include "lib/mux/router.h"

#include <utility>

#include "lib/mux/clean_path.h"
#include "lib/mux/location.h"

namespace mux {

Status Router::add(std::string_view pattern, http::Handler handler) {
  if (!handler) return Status::Error("mux: route \"" + std::string(pattern) + "\" has no handler");
  Route route;
  if (Status s = Pattern::parse(pattern, &route.pattern); !s.ok()) return s;
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return Status::Ok();
}

void Router::operator()(http::ResponseWriter& w, http::Request& req) const {
  if (!IsCleanPath(req.path)) {
    w.header().set("Location", RedirectLocation(CleanPath(req.path), req.has_query, req.raw_query));
    w.write_header(301);
    return;
  }
  for (const Route& route : routes_) {
    if (route.pattern.match(req.path, &req.vars)) {
      route.handler(w, req);
      return;
    }
  }
  http::error(w, "404 page not found", 404);
}

bool Router::needs_worker(const http::Request& req) const noexcept {
  if (!IsCleanPath(req.path)) return false;
  for (const Route& route : routes_) {
    if (route.pattern.match(req.path)) return true;
  }
  return false;
}

}  // namespace mux
