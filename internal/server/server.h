// The service's pages: the process-wide template set read at start, the
// route table, and (in pages.h) the pages' routes and handlers.
//
// Start-up, in order: load_templates(), then CreateRoutes() as the server's
// only handler. `templates` is set once, by load_templates() before serving
// starts, and cannot change after that, so handlers on any thread may use
// it without locking.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/error.h"
#include "lib/mux/router.h"
#include "lib/tmpl/tmpl.h"

namespace server {

// The directories searched for template files, in order, relative to the
// working directory.
extern const std::vector<std::string> templateDirs;

// The template set every page renders from; null when it could not be built
// (page requests then answer 500 "templates are not available"). Only
// load_templates() sets it, once.
class TemplateSet {
 public:
  const tmpl::Set* get() const noexcept { return set_.get(); }
  explicit operator bool() const noexcept { return set_ != nullptr; }

 private:
  friend bool load_templates();
  std::shared_ptr<const tmpl::Set> set_;
  bool loaded_ = false;
};
extern const TemplateSet& templates;

// Builds a template set from every "*.html" file of `dirs` (see
// template_files.h for which files, and the "Template found:  <path>" line
// written to `out` for each). Whole or nothing: no file found, a path that
// cannot be read as a file, or any file failing to parse leaves no set, and
// the error says why ("no template files found", the parse error's text).
std::expected<std::shared_ptr<const tmpl::Set>, Error> getTemplates(const std::vector<std::string>& dirs = templateDirs,
                                                                    int out = 1);

// getTemplates() into `templates`, once: a later call changes nothing and
// returns false. When no set can be built, writes one dated line
// "YYYY/MM/DD HH:MM:SS <why>" (local time) on standard error and returns
// false; the service is meant to serve on regardless.
bool load_templates();

// A new route table holding every page of page_routes() (pages.h) in order:
// today "/dan/{date}" -> dailyArticlesHandler, "/{id:[0-9]+}/{slug}" ->
// articleHandler, "/" -> rootHandler. Fails with the router's message when a
// route does not register (a malformed pattern).
std::expected<mux::Router, Error> CreateRoutes();

}  // namespace server
