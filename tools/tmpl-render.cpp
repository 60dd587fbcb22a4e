// tmpl-render: renders one template of a set of template files with page
// data from a JSON file, the way the service would, for template authors.
//
//   tmpl-render --name ENTRY [--data FILE.json] FILE...
//
// The page goes to standard output. Exit status: 0 rendered; 2 a file did
// not parse (nothing written); 3 rendering failed (escaping refused the
// template, or execution stopped: the page so far is written); 1 usage,
// unreadable files or bad page data.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/tmpl/sink.h"
#include "lib/tmpl/tmpl.h"
#include "tools/render.h"

namespace {

// Writes straight to a file descriptor; stops on the first failed write.
class FdSink final : public tmpl::Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

int usage() {
  std::fputs("usage: tmpl-render --name ENTRY [--data FILE.json] FILE...\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string entry, data_path;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--name" || a == "--data") && i + 1 < argc) {
      (a == "--name" ? entry : data_path) = argv[++i];
    } else if (a == "--") {
      for (++i; i < argc; ++i) paths.emplace_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      return usage();
    } else {
      paths.push_back(a);
    }
  }
  if (entry.empty() || paths.empty()) return usage();

  std::vector<tmpl::SourceFile> files;
  for (const auto& p : paths) {
    std::string text;
    if (!read_file(p, text)) {
      std::fprintf(stderr, "tmpl-render: cannot read %s: %s\n", p.c_str(), std::strerror(errno));
      return 1;
    }
    files.emplace_back(p, std::move(text));
  }
  std::string json = "{}";
  if (!data_path.empty() && !read_file(data_path, json)) {
    std::fprintf(stderr, "tmpl-render: cannot read %s: %s\n", data_path.c_str(), std::strerror(errno));
    return 1;
  }

  FdSink out(STDOUT_FILENO);
  tools::RenderResult r = tools::render(files, entry, json, out);
  if (r.code != 0) std::fprintf(stderr, "%s\n", r.error.c_str());
  return r.code;
}
