/*
 * Builds the process's template set and its router. load_templates() calls getTemplates(), which
 * finds the files, reads each into memory and has them parsed together, then stores the result in
 * the_templates; other code sees it through the const reference. CreateRoutes() works from the
 * page table alone and needs no loaded set. Failures travel up as Error values, and
 * load_templates() turns its own into a log line.
 */
#include "internal/server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/server/pages.h"
#include "internal/server/template_files.h"
#include "lib/http/diag.h"

namespace server {

const std::vector<std::string> templateDirs = {"./web/tpl", "./web/data"};

namespace {
TemplateSet the_templates;
}  // namespace
const TemplateSet& templates = the_templates;

namespace {

// A descriptor closed with the object.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a whole file. Anything that is not a readable regular file (a
// directory named like a template, say) is an error naming the path.
std::expected<std::string, Error> read_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(Error{"open " + path + ": " + std::strerror(errno)});
  // The check runs on the open descriptor, so it concerns the very file that is read below.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(Error{"stat " + path + ": " + std::strerror(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{"read " + path + ": not a regular file"});
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(Error{"read " + path + ": " + std::strerror(errno)});
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::expected<std::shared_ptr<const tmpl::Set>, Error> getTemplates(const std::vector<std::string>& dirs, int out) {
  std::vector<std::string> paths = find_template_files(dirs, out);
  if (paths.empty()) return std::unexpected(Error{"no template files found"});
  std::vector<tmpl::SourceFile> files;
  files.reserve(paths.size());
  for (const std::string& path : paths) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    // Kept in the order found, since a later file's definition may replace an earlier one.
    files.emplace_back(path, std::move(*text));
  }
  auto set = tmpl::Set::parse(files);
  if (!set) return std::unexpected(Error{std::move(set.error().message)});
  return std::shared_ptr<const tmpl::Set>(std::make_shared<tmpl::Set>(std::move(*set)));
}

bool load_templates() {
  if (the_templates.loaded_) return false;
  // Set before the build, so a failed first attempt is final too: a second call returns false
  // without looking at the files again.
  the_templates.loaded_ = true;
  auto set = getTemplates();
  if (!set) {
    http::diag("%s", set.error().message.c_str());
    return false;
  }
  the_templates.set_ = std::move(*set);
  return true;
}

std::expected<mux::Router, Error> CreateRoutes() {
  mux::Router r;
  for (const PageRoute& route : page_routes()) {
    if (auto added = r.add(route.pattern, route.handler, route.name); !added) {
      return std::unexpected(Error{std::move(added.error().message)});
    }
  }
  return r;
}

}  // namespace server
