// Rendering a named template of a set straight into an HTTP response. The
// page streams out as it is produced (the response writer buffers the first
// bytes and sniffs the content type from them); nothing is set by hand.
// Safe to call from any number of threads at once on one set.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "internal/server/error.h"
#include "lib/http/handler.h"
#include "lib/tmpl/tmpl.h"
#include "lib/tmpl/value.h"

namespace server {

// How long before the request's write deadline a render gives up, so that
// its error text still goes out after the part of the page already written.
inline constexpr std::chrono::milliseconds kRenderMargin{250};

// Executes `name` against `data` into `w`. On failure, what was written
// before it stays written and the error says what went wrong. With a
// `write_deadline` (the request's), execution stops with an error
// kRenderMargin before it whatever the template does, so that no render
// holds its worker past its request.
std::expected<void, Error> render(
    const tmpl::Set& set, std::string_view name, const tmpl::Map& data, http::ResponseWriter& w,
    std::chrono::steady_clock::time_point write_deadline = std::chrono::steady_clock::time_point::max());

}  // namespace server
