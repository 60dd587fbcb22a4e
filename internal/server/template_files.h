// Finding the site's template files: each directory listed in byte order,
// every entry whose name has at least five characters and ends in ".html"
// (exactly; the entry's kind is not looked at), its path joined and cleaned
// ("./web/tpl" + "a.html" -> "web/tpl/a.html"), and one line
// "Template found:  <path>\n" written to `out` for each as it is found, with
// no buffering in between. A directory that cannot be listed, or whose
// listing fails part-way, contributes nothing and is not reported.
// Thread-safe (touches no shared state besides the descriptor).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace server {

std::vector<std::string> find_template_files(const std::vector<std::string>& dirs, int out = 1);

// Lexical cleaning of a file path: repeated slashes folded, "." dropped, ".."
// dropped with the element before it (or at the root), no trailing slash;
// "" becomes ".".
// This is not the router's mux::clean_path: a relative file path keeps its
// leading ".." elements, loses its trailing slash and may stay relative,
// where a request path is always rooted and keeps a trailing slash.
std::string clean_file_path(std::string_view path);

}  // namespace server
