// The operator's check of a template set before a restart: builds the set
// from directories exactly as the service does at start (same order, same
// ".html" rule, later definitions replacing earlier ones, whole or nothing;
// see internal/server/server.h), writing the same "Template found:  <path>"
// lines, then prepares the entry templates the pages render (the page
// table's, server::entry_templates()) for contextual escaping, as the first
// page request would.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "lib/tmpl/error.h"

namespace tools {

// The entry templates as one phrase: "homeHTML and articleHTML", or for
// more "a, b and c".
std::string entry_template_names();

// Success means the service would serve pages from this set. On failure the
// error is the first one found: ErrorKind::Parse when the set cannot be built
// (no file, an unreadable file, a parse error), else the entry's kind
// (Missing, Escape). Its message begins with the file's path and the line
// (and column) where the engine reports one, e.g.
// "web/data/site.html:4:12: ..." , and names the entry for entry errors.
// The "Template found:" lines go to descriptor `out`.
std::expected<void, tmpl::Error> check_template_dirs(const std::vector<std::string>& dirs, int out);

}  // namespace tools
