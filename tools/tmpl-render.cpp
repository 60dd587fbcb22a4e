// tmpl-render: renders one template of a set of template files with page
// data from a JSON file, the way the service would, for template authors;
// and checks a set of template directories the way the service reads them.
//
//   tmpl-render --name ENTRY [--data FILE.json] [--timeout DURATION] FILE...
//
// The page goes to standard output. Execution stops with an error once it
// has run for DURATION ("10s", "500ms", "2m"; 10s when not given), so that
// a template that loops for ever ends as it would in the service. Exit
// status: 0 rendered; 2 a file did not parse (nothing written); 3 rendering
// failed (escaping refused the template, or execution stopped: the page so
// far is written); 1 usage, unreadable files or bad page data.
//
//   tmpl-render --check DIR...
//
// Builds the set from the directories as the service does at start, with
// its "Template found:" lines on standard output, and prepares the pages'
// entry templates (homeHTML, articleHTML) for escaping. Exit status: 0 the service would serve pages
// from this set; 2 it would not (the first error, with file and line, on
// standard error); 1 usage.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kalendoweb/version.h"
#include "lib/tmpl/sink.h"
#include "lib/tmpl/tmpl.h"
#include "tools/check.h"
#include "tools/page_data.h"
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

// How long a preview may execute when --timeout is not given.
constexpr std::chrono::seconds kDefaultTimeout{10};

constexpr const char* kUsage =
    "usage: tmpl-render --name ENTRY [--data FILE.json] [--timeout DURATION] FILE...\n"
    "       tmpl-render --check DIR...\n"
    "       tmpl-render --help | --version\n"
    "\n"
    "  --check DIR...   read the template directories as the service does at start\n"
    "                   (from its working directory, e.g. cd /usr/share/kalendoweb &&\n"
    "                   kalendoweb-tmpl-render --check web/tpl web/data);\n"
    "                   exit 0: the service will serve this set, 2: it would not\n"
    "  --name ENTRY     execute template ENTRY of the FILEs as one set, with the page\n"
    "  --data FILE      data of FILE (JSON), and write the page to standard output;\n"
    "                   exit 2: a file does not parse, 3: rendering failed\n"
    "  --timeout D      stop executing after D (10s unless given; 500ms, 1.5s, 2m)\n"
    "  --help           print this and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit 1: a usage error, an unreadable file or bad page data.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

int check(const std::vector<std::string>& dirs) {
  if (dirs.empty()) return usage();
  auto checked = tools::check_template_dirs(dirs, STDOUT_FILENO);
  if (!checked) {
    std::fprintf(stderr, "tmpl-render: %s\n", checked.error().message.c_str());
    return 2;
  }
  std::printf("tmpl-render: the set is whole and %s are ready for escaping\n", tools::entry_template_names().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs("tmpl-render " KALENDOWEB_VERSION "\n", stdout);
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "--check") return check({argv + 2, argv + argc});
  std::string entry, data_path;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--name" || a == "--data") && i + 1 < argc) {
      (a == "--name" ? entry : data_path) = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      if (!tools::parse_timeout(argv[++i], timeout)) {
        std::fprintf(stderr, "tmpl-render: bad --timeout %s: want a duration such as 10s or 500ms\n", argv[i]);
        return usage();
      }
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
  auto data = tools::parse_page_data(json);
  if (!data) {
    std::fprintf(stderr, "%s\n", data.error().c_str());
    return 1;
  }

  FdSink out(STDOUT_FILENO);
  tmpl::ExecLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + timeout;
  auto rendered = tools::render(files, entry, data->value(), out, limits);
  if (!rendered) std::fprintf(stderr, "%s\n", rendered.error().message.c_str());
  return tools::exit_status(rendered);
}
