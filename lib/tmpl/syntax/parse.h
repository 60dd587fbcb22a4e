// The parser: one file's text to the templates it defines.
//
// Pure function of its input; safe from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/tmpl/error.h"
#include "lib/tmpl/syntax/ast.h"

namespace tmpl {

// Deepest nesting of control structures and parenthesised pipelines a file
// may have; deeper input is a parse error rather than a risk to the stack.
inline constexpr int kMaxParseDepth = 1000;

// Parses the file `name` (its base name: the name of its own template).
// Returns the file's templates in the order they were completed: every
// {{define}} and {{block}} as it closes, then the file's own template. A name
// given a non-empty body twice in the file is an error; a second body that is
// empty (white space only) is ignored, and a non-empty one replaces an empty one.
std::expected<std::vector<std::unique_ptr<Tree>>, Error> parse_file(std::string_view name, std::string_view text);

}  // namespace tmpl
