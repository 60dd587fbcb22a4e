// The request router: itself a handler. For each request it cleans the
// decoded path and redirects (301, empty body) when cleaning changed it;
// otherwise it runs the first route, in the order added, whose pattern
// matches the whole path, with the path variables set on the request; when
// none matches it sends the error answer "404 page not found". Every method
// is accepted and the query plays no part in matching. Each answer names
// what gave it in Request::route: the route's name, "redirect" or
// "not_found".
//
// Thread-safety: add() routes before serving; once serving, dispatch and
// needs_worker() may run on any number of threads at once. Copies share the
// compiled patterns and copy the handlers.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/handler.h"
#include "lib/mux/error.h"
#include "lib/mux/pattern.h"

namespace mux {

class Router {
 public:
  // Appends a route, named `name` (static text) in Request::route. Fails,
  // adding nothing, on a malformed pattern (see pattern.h) or an empty
  // handler.
  std::expected<void, Error> add(std::string_view pattern, http::Handler handler, std::string_view name = {});

  // Dispatches one request as described above.
  void operator()(http::ResponseWriter& w, http::Request& req) const;

  // The handler of the first route whose pattern matches the whole of
  // `path` (no cleaning is done here), with the route's variables put in
  // *vars when given; nullptr, leaving *vars alone, when none matches.
  const http::Handler* find(std::string_view path,
                            std::vector<std::pair<std::string, std::string>>* vars = nullptr) const;

  // Whether dispatching `req` would run a route's handler, as opposed to the
  // router's own redirect or 404, which are cheap enough to answer without
  // handing the request to a worker. Allocates nothing.
  bool needs_worker(const http::Request& req) const noexcept;

  size_t size() const noexcept { return routes_.size(); }

 private:
  struct Route {
    Pattern pattern;
    http::Handler handler;
    std::string_view name;
  };
  const Route* match(std::string_view path, std::vector<std::pair<std::string, std::string>>* vars) const;
  std::vector<Route> routes_;
};

}  // namespace mux
