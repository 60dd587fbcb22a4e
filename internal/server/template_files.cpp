/*
 * Finds template files by name and gives back their cleaned paths. For each directory
 * find_template_files takes the sorted names from list_names, drops those without the ending, and
 * passes the joined path through clean_file_path. Directories keep the caller's order and are not
 * sorted together, which lets definitions in a later directory override earlier ones.
 */
#include "internal/server/template_files.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "lib/http/diag.h"

namespace server {
namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The entry names of a directory, or nothing when any step fails.
std::vector<std::string> list_names(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return {};
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return {};
      break;
    }
    // This view points into the directory entry, which the next readdir may overwrite, so the name
    // is copied into the list.
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string compares as unsigned bytes: byte order.
  std::sort(names.begin(), names.end());
  return names;
}

bool is_template_name(std::string_view name) { return name.size() >= 5 && name.substr(name.size() - 5) == ".html"; }

}  // namespace

std::string clean_file_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be removed by the next one: "../../a" stays as it is, while "../x/.."
      // becomes "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can end up empty here, as "a/.." does; a rooted one still has its slash.
  return out.empty() ? "." : out;
}

std::vector<std::string> find_template_files(const std::vector<std::string>& dirs, int out) {
  std::vector<std::string> paths;
  for (const std::string& dir : dirs) {
    for (const std::string& name : list_names(dir)) {
      if (!is_template_name(name)) continue;
      std::string joined = dir;
      joined += '/';
      joined += name;
      std::string path = clean_file_path(joined);
      // Each line goes out straight away, so the lines of a start-up stand
      // even if the process dies later.
      (void)http::write_all(out, "Template found:  " + path + "\n");
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

}  // namespace server
