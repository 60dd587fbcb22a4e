// The template engine's public surface: a set of named templates in the
// {{ }} language, parsed from files, executed with contextual escaping into a
// Sink.
//
//   auto set = tmpl::Set::parse(files);          // whole or nothing
//   if (!set) ... set.error().message ...
//   tmpl::Map data{{"title", tmpl::Value::text_ref(title)}};
//   auto r = set->execute("homeHTML", tmpl::Value::map_ref(&data), sink);
//
// Thread-safety: a built Set is immutable except for the escaped program of
// each entry, which is made on the entry's first execution under a once-flag;
// any number of threads may call execute() at once.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/error.h"
#include "lib/tmpl/exec/exec.h"
#include "lib/tmpl/sink.h"
#include "lib/tmpl/value.h"

namespace tmpl {

// One template file. `name` is the name of the file's own template; when
// empty, the base name of `path` (the text after the last '/') is used.
struct SourceFile {
  SourceFile(std::string file_path, std::string file_text, std::string template_name = {})
      : path(std::move(file_path)), text(std::move(file_text)), name(std::move(template_name)) {}
  std::string path;
  std::string text;
  std::string name;
};

class Set {
 public:
  // Parses the files in order into one set. Each file contributes a template
  // named by its name, plus every {{define}} and {{block}} in it. A later
  // template of an existing name replaces the earlier one, unless the later
  // one holds only (Unicode) white space and comments. Within one file a
  // name may have a non-empty body only once. Any parse error fails the
  // whole set.
  static std::expected<Set, Error> parse(std::span<const SourceFile> files);

  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;
  ~Set();

  // Executes the template `entry`, escaped by context, with `data` as dot.
  // A name not in the set (ErrorKind::Missing) or a template the escaper
  // refuses (ErrorKind::Escape) writes nothing. An execution error
  // (ErrorKind::Exec) leaves what was produced before it written.
  std::expected<void, Error> execute(std::string_view entry, const Value& data, Sink& out) const;
  // The same with a bound on the work done (see ExecLimits in exec.h).
  std::expected<void, Error> execute(std::string_view entry, const Value& data, Sink& out,
                                     const ExecLimits& limits) const;

  // Executes without contextual escaping: text/template semantics, for text
  // that is not HTML. Never use it for pages.
  std::expected<void, Error> execute_text(std::string_view entry, const Value& data, Sink& out,
                                          const ExecLimits& limits = {}) const;

  bool contains(std::string_view name) const noexcept;
  std::vector<std::string> names() const;

 private:
  struct Impl;
  explicit Set(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tmpl
