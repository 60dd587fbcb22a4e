// The preview path shared by tmpl-render and the golden-case test: parse
// template files as one set, read page data from JSON, execute one entry.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/tmpl/sink.h"
#include "lib/tmpl/tmpl.h"

namespace tools {

struct RenderResult {
  int code = 0;       // 0 rendered; 1 bad page data; 2 the set did not parse; 3 rendering failed
  std::string error;  // why, when code != 0
};

// Output streams into `out` as it is produced; after a failed execution it
// holds what was written before the error.
RenderResult render(std::span<const tmpl::SourceFile> files, std::string_view entry, std::string_view json_data,
                    tmpl::Sink& out);

}  // namespace tools
