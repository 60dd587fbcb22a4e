#include "internal/server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>

#include "internal/server/articles.h"
#include "internal/server/template_files.h"

namespace server {

const std::vector<std::string> templateDirs = {"./web/tpl", "./web/data"};

std::shared_ptr<const tmpl::Set> templates;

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
std::expected<std::string, std::string> readFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected("stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("read " + path + ": not a regular file");
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read " + path + ": " + std::strerror(errno));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void writeDatedLine(const std::string& why) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = date + why + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::expected<std::shared_ptr<const tmpl::Set>, std::string> getTemplates(const std::vector<std::string>& dirs,
                                                                          int out) {
  std::vector<std::string> paths = findTemplateFiles(dirs, out);
  if (paths.empty()) return std::unexpected("no template files found");
  std::vector<tmpl::SourceFile> files;
  files.reserve(paths.size());
  for (const std::string& path : paths) {
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    files.push_back({path, std::move(*text)});
  }
  auto set = tmpl::Set::parse(files);
  if (!set) return std::unexpected(set.error().message);
  return std::shared_ptr<const tmpl::Set>(std::make_shared<tmpl::Set>(std::move(*set)));
}

bool loadTemplates() {
  auto set = getTemplates();
  if (!set) {
    writeDatedLine(set.error());
    return false;
  }
  templates = std::move(*set);
  return true;
}

mux::Router CreateRoutes() {
  mux::Router r;
  // The patterns are fixed and valid; a failure here is a programming error
  // that the route table's tests catch.
  (void)r.add("/dan/{date}", dailyArticlesHandler);
  (void)r.add("/{id:[0-9]+}/{slug}", articleHandler);
  (void)r.add("/", rootHandler);
  return r;
}

}  // namespace server
