/*
 * Parses the files into one set, then runs one entry of it; a parse error returns early, before
 * anything reaches out.
 */
#include "tools/render.h"

namespace tools {

std::expected<void, tmpl::Error> render(std::span<const tmpl::SourceFile> files, std::string_view entry,
                                        const tmpl::Value& data, tmpl::Sink& out) {
  auto set = tmpl::Set::parse(files);
  if (!set) return std::unexpected(std::move(set.error()));
  return set->execute(entry, data, out);
}

int exit_status(const std::expected<void, tmpl::Error>& outcome) noexcept {
  if (outcome) return 0;
  // Every kind but Parse gives 3.
  return outcome.error().kind == tmpl::ErrorKind::Parse ? 2 : 3;
}

}  // namespace tools
