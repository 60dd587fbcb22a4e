// Rendering a named template of a set straight into an HTTP response. The
// page streams out as it is produced (the response writer buffers the first
// bytes and sniffs the content type from them); nothing is set by hand.
// Safe to call from any number of threads at once on one set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/http/handler.h"
#include "lib/tmpl/tmpl.h"
#include "lib/tmpl/value.h"

namespace server {

// Executes `name` against `data` into `w`. Returns the error's text when
// rendering failed; what was written before the failure stays written.
std::optional<std::string> render(const tmpl::Set& set, std::string_view name, const tmpl::Map& data,
                                  http::ResponseWriter& w);

}  // namespace server
