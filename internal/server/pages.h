// The site's pages: each page's route pattern beside its handler, and the
// handlers themselves. Each handler runs once per request on the request's
// worker thread, opens its own request database handle (closed on every
// path out), reports every failure with exactly one error answer and then
// stops:
//   404 for a day address whose date does not parse and for every failure to
//       read the requested article;
//   500 for a failure to open the handle, to read a day's articles or to
//       render, and while there is no template set ("templates are not
//       available").
// They share nothing but the read-only template set of server.h.
//
// Adding a page: its handler and its row in page_routes() go into pages.cpp
// (the handler opens with Page::open there), its entry template into
// web/tpl. The template check (tmpl-render) and the tests read the entries
// from the table.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "lib/http/handler.h"

namespace server {

// "/": today's articles (the host's local zone decides today) via homeHTML.
void rootHandler(http::ResponseWriter& wr, http::Request& req);

// "/dan/{date}": the articles of one date via homeHTML, with the
// neighbouring days' addresses.
void dailyArticlesHandler(http::ResponseWriter& wr, http::Request& req);

// "/{id:[0-9]+}/{slug}": one article via articleHTML, with the addresses of
// the articles whose ids are one below and one above.
void articleHandler(http::ResponseWriter& wr, http::Request& req);

struct PageRoute {
  // The kind of page, "front", "day", "article": the page data's "page",
  // and the route's name in Request::route (the metrics' label).
  std::string_view name;
  std::string_view pattern;  // see lib/mux/pattern.h
  void (*handler)(http::ResponseWriter&, http::Request&);
  std::string_view entry;  // the template the page renders
};

// Every page in the order its route is tried (the table at the end of
// pages.cpp). The three patterns cannot match the same path, so the order
// decides nothing today.
std::span<const PageRoute> page_routes() noexcept;

// The entry templates of page_routes(), each once, in the table's order.
std::vector<std::string_view> entry_templates();

}  // namespace server
