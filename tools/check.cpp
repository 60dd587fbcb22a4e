#include "tools/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "internal/server/pages.h"
#include "internal/server/server.h"
#include "internal/server/template_files.h"
#include "lib/tmpl/sink.h"
#include "lib/tmpl/tmpl.h"
#include "lib/tmpl/value.h"

namespace tools {
namespace {

// A descriptor closed with the object.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string_view base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The service's template paths again, without the "Template found:" lines.
std::vector<std::string> found_paths(const std::vector<std::string>& dirs) {
  Fd devnull{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  return server::find_template_files(dirs, devnull.fd);
}

// The engine's message with its "template: NAME" or "html/template:NAME"
// opening split off: NAME, then the rest after NAME's colon ("3:7: ...",
// "3: ...", " ends in ..."). Nothing when the message names no file.
struct Located {
  std::string name;
  std::string rest;
};
std::optional<Located> split_engine_message(std::string_view msg, const std::vector<std::string>& paths) {
  for (std::string_view prefix : {"html/template:", "template: "}) {
    if (!msg.starts_with(prefix)) continue;
    std::string_view tail = msg.substr(prefix.size());
    // The longest file name that the message begins with, so "a.html" does
    // not stand for "a.html.html".
    std::string_view best;
    for (const std::string& p : paths) {
      std::string_view name = base_name(p);
      if (name.size() > best.size() && tail.size() > name.size() && tail.starts_with(name) &&
          tail[name.size()] == ':') {
        best = name;
      }
    }
    if (best.empty()) return std::nullopt;
    return Located{std::string(best), std::string(tail.substr(best.size() + 1))};
  }
  return std::nullopt;
}

// Whether byte `col` of line `line` (from 1) of `text` lies inside an
// action, where the engine's positions point (comments do not count).
// Strings inside actions are not followed: this only narrows a choice.
bool in_action(std::string_view text, long line, long col) {
  std::size_t at = 0;
  for (long l = 1; l < line; ++l) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  std::size_t eol = text.find('\n', at);
  if (eol == std::string_view::npos) eol = text.size();
  if (col < 0 || at + static_cast<std::size_t>(col) >= eol) return false;
  const std::size_t target = at + static_cast<std::size_t>(col);
  std::size_t i = 0;
  while (i <= target) {
    std::size_t open = text.find("{{", i);
    if (open == std::string_view::npos || open > target) return false;
    std::size_t body = open + 2;
    if (body < text.size() && text[body] == '-') ++body;
    while (body < text.size() && (text[body] == ' ' || text[body] == '\t' || text[body] == '\n')) ++body;
    const bool comment = text.substr(body, 2) == "/*";
    std::size_t close = comment ? text.find("*/", body + 2) : text.find("}}", open + 2);
    if (close != std::string_view::npos && comment) close = text.find("}}", close + 2);
    if (close == std::string_view::npos) close = text.size();
    if (target < close + 2) return !comment;
    i = close + 2;
  }
  return false;
}

// "LINE:COL: ..." or "LINE: ..." at the front of `rest`; 0 where absent.
std::pair<long, long> position(const std::string& rest) {
  long line = 0, col = 0;
  std::istringstream in(rest);
  char c1 = 0, c2 = 0;
  if (in >> line >> c1 && c1 == ':' && in >> col >> c2 && c2 == ':') return {line, col};
  return {line, 0};
}

// The found paths that can hold the position of `at`: the ones named
// `at.name`, less those without an action at its line and column. The later
// path comes first, since its definitions are the ones the set keeps.
std::vector<std::string> candidates(const Located& at, const std::vector<std::string>& paths) {
  std::vector<std::string> named, fitting;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    if (base_name(*it) == at.name) named.push_back(*it);
  }
  auto [line, col] = position(at.rest);
  if (named.size() < 2 || line == 0) return named;
  for (const std::string& p : named) {
    auto text = read_whole(p);
    if (text && in_action(*text, line, col)) fitting.push_back(p);
  }
  return fitting.empty() ? named : fitting;
}

// "PATH:rest", naming every path the message may point at.
std::string with_path(const Located& at, const std::vector<std::string>& paths) {
  std::vector<std::string> where = candidates(at, paths);
  if (where.empty()) return at.name + ":" + at.rest;
  std::string out = where.front() + ":" + at.rest;
  for (std::size_t i = 1; i < where.size(); ++i) out += (i == 1 ? " (or " : ", ") + where[i];
  if (where.size() > 1) out += ")";
  return out;
}

// Why the set could not be built, with the failing file's path. A parse
// error concerns one file alone, so the first found file that fails to
// parse by itself is the one.
tmpl::Error locate_set_error(const std::vector<std::string>& dirs, const std::string& why) {
  std::vector<std::string> paths = found_paths(dirs);
  if (paths.empty()) {
    std::string msg = why + " in";
    for (const std::string& d : dirs) msg += " " + d;
    return {tmpl::ErrorKind::Parse, msg};
  }
  for (const std::string& path : paths) {
    auto text = read_whole(path);
    if (!text) continue;
    const tmpl::SourceFile one[] = {{path, std::move(*text)}};
    auto alone = tmpl::Set::parse(one);
    if (alone) continue;
    const std::vector<std::string> just = {path};
    if (auto at = split_engine_message(alone.error().message, just))
      return {tmpl::ErrorKind::Parse, with_path(*at, just)};
    return {tmpl::ErrorKind::Parse, path + ": " + alone.error().message};
  }
  return {tmpl::ErrorKind::Parse, why};
}

// Takes no bytes: an execution into it stops at its first write.
class NoOutput final : public tmpl::Sink {
 public:
  bool write(std::string_view) override { return false; }
};

// Prepares `entry` for escaping. The engine does that on an entry's first
// execution, before any output, so an execution into NoOutput prepares it
// and renders nothing. What execution meets after that with empty page data
// depends on the data, not on the set, and is not an error of the set.
std::expected<void, tmpl::Error> prepare(const tmpl::Set& set, std::string_view entry) {
  NoOutput none;
  const tmpl::Map empty;
  tmpl::ExecLimits limits;
  limits.max_steps = 100000;
  auto run = set.execute(entry, tmpl::Value::map_ref(&empty), none, limits);
  if (!run && (run.error().kind == tmpl::ErrorKind::Missing || run.error().kind == tmpl::ErrorKind::Escape)) {
    return std::unexpected(run.error());
  }
  return {};
}

}  // namespace

std::expected<void, tmpl::Error> check_template_dirs(const std::vector<std::string>& dirs, int out) {
  auto set = server::getTemplates(dirs, out);
  if (!set) return std::unexpected(locate_set_error(dirs, set.error().message));
  for (std::string_view name : server::entry_templates()) {
    const std::string entry(name);
    auto ready = prepare(**set, entry);
    if (ready) continue;
    tmpl::Error e = std::move(ready.error());
    if (e.kind == tmpl::ErrorKind::Missing) {
      e.message = entry + ": no template file defines it";
    } else {
      std::vector<std::string> paths = found_paths(dirs);
      auto at = split_engine_message(e.message, paths);
      e.message = at ? with_path(*at, paths) + " (preparing " + entry + ")" : entry + ": " + e.message;
    }
    return std::unexpected(std::move(e));
  }
  return {};
}

std::string entry_template_names() {
  const std::vector<std::string_view> entries = server::entry_templates();
  std::string names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) names += i + 1 == entries.size() ? " and " : ", ";
    names += entries[i];
  }
  return names;
}

}  // namespace tools
