#include "tools/render.h"

#include "tools/page_data.h"

namespace tools {

RenderResult render(std::span<const tmpl::SourceFile> files, std::string_view entry, std::string_view json_data,
                    tmpl::Sink& out) {
  auto set = tmpl::Set::parse(files);
  if (!set) return {2, set.error().message};
  auto data = parse_page_data(json_data);
  if (!data) return {1, data.error()};
  auto done = set->execute(entry, data->value(), out);
  if (!done) return {3, done.error().message};
  return {};
}

}  // namespace tools
