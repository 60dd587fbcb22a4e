// Lexical cleaning of request paths. Pure functions of their argument; safe
// to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace mux {

// The canonical form of a (percent-decoded) request path: an empty path is
// "/"; a leading "/" is added when missing; runs of slashes become one; "."
// segments go; each ".." goes together with the segment before it (and is
// simply dropped at the root); a trailing slash is kept only when `path`
// ended in "/" and the result is not "/" itself. No file system is consulted.
std::string clean_path(std::string_view path);

// Whether clean_path(path) == path, decided without building the cleaned
// copy: the question asked of every request before any route is tried.
bool is_clean_path(std::string_view path) noexcept;

}  // namespace mux
