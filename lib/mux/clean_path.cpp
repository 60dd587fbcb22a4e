#include "lib/mux/clean_path.h"

namespace mux {

std::string clean_path(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = n;
    const std::string_view segment = path.substr(i, j - i);
    if (segment == "..") {
      // Back up over the last segment written; at the root there is none.
      const size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
    } else if (segment != ".") {
      if (out.size() > 1) out.push_back('/');
      out.append(segment);
    }
    i = j;
  }
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool is_clean_path(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  size_t i = 1;
  for (;;) {
    const size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      // The last segment may be empty: that is "/" itself or a kept
      // trailing slash.
      const std::string_view last = path.substr(i);
      return last != "." && last != "..";
    }
    const std::string_view segment = path.substr(i, j - i);
    if (segment.empty() || segment == "." || segment == "..") return false;
    i = j + 1;
  }
}

}  // namespace mux
