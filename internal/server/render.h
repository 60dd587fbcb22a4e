// Rendering a named template of a set straight into an HTTP response. The
// page streams out as it is produced (the response writer buffers the first
// bytes and sniffs the content type from them); nothing is set by hand.
// Safe to call from any number of threads at once on one set.
#pragma once

#include <expected>
#include <string_view>

#include "internal/server/error.h"
#include "lib/http/handler.h"
#include "lib/tmpl/tmpl.h"
#include "lib/tmpl/value.h"

namespace server {

// Executes `name` against `data` into `w`. On failure, what was written
// before it stays written and the error says what went wrong.
std::expected<void, Error> render(const tmpl::Set& set, std::string_view name, const tmpl::Map& data,
                                  http::ResponseWriter& w);

}  // namespace server
