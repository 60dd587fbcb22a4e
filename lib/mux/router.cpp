/*
 * Keeps routes in a vector that add() fills and match() scans from the front. Dispatch, find() and
 * needs_worker() all choose through match(), so they agree on which route wins. Dispatch settles
 * unclean paths with a redirect before it looks at a route.
 */
#include "lib/mux/router.h"

#include <utility>

#include "lib/mux/clean_path.h"
#include "lib/mux/location.h"

namespace mux {

std::expected<void, Error> Router::add(std::string_view pattern, http::Handler handler, std::string_view name) {
  if (!handler) return std::unexpected(Error{"mux: route \"" + std::string(pattern) + "\" has no handler"});
  auto parsed = Pattern::parse(pattern);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Only a view of the name is stored, so its characters must outlive the router and its copies.
  routes_.push_back(Route{std::move(*parsed), std::move(handler), name});
  return {};
}

void Router::operator()(http::ResponseWriter& w, http::Request& req) const {
  if (!is_clean_path(req.path)) {
    req.route = "redirect";
    w.header().set("Location", redirect_location(clean_path(req.path), req.has_query, req.raw_query));
    w.write_header(301);
    return;
  }
  if (const Route* route = match(req.path, &req.vars)) {
    req.route = route->name;
    route->handler(w, req);
    return;
  }
  req.route = "not_found";
  http::error(w, "404 page not found", 404);
}

const Router::Route* Router::match(std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* vars) const {
  for (const Route& route : routes_) {
    // The result points into routes_, so a later add() may invalidate it, along with the handler
    // pointer find() derives from it.
    if (route.pattern.match(path, vars)) return &route;
  }
  return nullptr;
}

const http::Handler* Router::find(std::string_view path, std::vector<std::pair<std::string, std::string>>* vars) const {
  const Route* route = match(path, vars);
  return route ? &route->handler : nullptr;
}

// Cleanliness is tested first, as in dispatch: "/dan/." would match "/dan/{date}" but is
// redirected, so no handler runs.
bool Router::needs_worker(const http::Request& req) const noexcept {
  // Without `vars` a match allocates nothing and cannot throw.
  return is_clean_path(req.path) && find(req.path) != nullptr;
}

}  // namespace mux
