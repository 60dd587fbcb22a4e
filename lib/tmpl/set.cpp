/*
 * Holds a set of parsed templates and runs them by name, with or without contextual escaping.
 * Set::parse merges the trees of its files into one map and then creates an Entry for each name.
 * The first execute of a name escapes its program and stores the result or the error, which later
 * calls reuse; execute_text runs the parsed trees directly.
 */
#include <map>
#include <mutex>
#include <optional>

#include "lib/tmpl/escape/escape.h"
#include "lib/tmpl/exec/exec.h"
#include "lib/tmpl/syntax/ast.h"
#include "lib/tmpl/syntax/parse.h"
#include "lib/tmpl/tmpl.h"

namespace tmpl {

namespace {

// The escaped program of one entry, made once.
struct Entry {
  // Guards program, which is empty until the first call_once has finished and is only read after
  // that.
  std::once_flag once;
  std::optional<std::expected<TreeMap, Error>> program;
};

}  // namespace

struct Set::Impl {
  TreeMap trees;
  // One per name, created with the set and never added to afterwards, so
  // lookups need no lock.
  std::map<std::string, Entry, std::less<>> entries;
};

Set::Set(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;
Set::~Set() = default;

std::expected<Set, Error> Set::parse(std::span<const SourceFile> files) {
  auto impl = std::make_unique<Impl>();
  for (const SourceFile& f : files) {
    std::string name = f.name;
    if (name.empty()) {
      std::size_t slash = f.path.rfind('/');
      name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
    }
    auto parsed = parse_file(name, f.text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    for (auto& tree : *parsed) {
      auto it = impl->trees.find(tree->name);
      if (it != impl->trees.end() && tree->is_empty()) continue;  // an empty body keeps the earlier one
      // The key is copied first because the right side of the assignment is evaluated before the
      // left, and by then tree has been moved from.
      std::string key = tree->name;
      impl->trees[key] = std::shared_ptr<const Tree>(std::move(tree));
    }
  }
  // A once_flag can be neither copied nor moved, so try_emplace builds each Entry in place.
  for (const auto& [name, tree] : impl->trees) impl->entries.try_emplace(name);
  return Set(std::move(impl));
}

std::expected<void, Error> Set::execute(std::string_view entry, const Value& data, Sink& out) const {
  return execute(entry, data, out, ExecLimits{});
}

std::expected<void, Error> Set::execute(std::string_view entry, const Value& data, Sink& out,
                                        const ExecLimits& limits) const {
  auto it = impl_->entries.find(entry);
  if (it == impl_->entries.end()) {
    return std::unexpected(Error{ErrorKind::Missing, "html/template: \"" + std::string(entry) + "\" is undefined"});
  }
  Entry& e = it->second;
  // Concurrent first callers wait here for one result. A failure is stored as well: an exception
  // leaving call_once would keep the flag unset, and the next call would escape again.
  std::call_once(e.once, [&] {
    try {
      e.program = escape(impl_->trees, entry);
    } catch (const std::exception& ex) {
      e.program = std::unexpected(Error{ErrorKind::Escape, std::string("html/template: ") + ex.what()});
    }
  });
  if (!*e.program) return std::unexpected(e.program->error());
  // The qualification is needed, since a plain execute would find the member functions.
  return tmpl::execute(**e.program, entry, data, out, limits);
}

std::expected<void, Error> Set::execute_text(std::string_view entry, const Value& data, Sink& out,
                                             const ExecLimits& limits) const {
  return tmpl::execute(impl_->trees, entry, data, out, limits);
}

bool Set::contains(std::string_view name) const noexcept { return impl_->trees.find(name) != impl_->trees.end(); }

std::vector<std::string> Set::names() const {
  std::vector<std::string> out;
  for (const auto& [name, tree] : impl_->trees) out.push_back(name);
  return out;
}

}  // namespace tmpl
